"""QxSerialCtrl from Python: probe a camera, open it, read and write a value,
be told when it is lost, close.

    python3 quickstart.py [PORT [SECONDS]]

PORT is the built-in virtual camera sim:example unless given, so the program
runs with no camera attached; name a real one as /dev/ttyUSB0, COM3 or
rfc2217://camerabox:4001. With SECONDS the program then waits that long for
the camera to be lost and stops as soon as it is. Exit status 0 when every
call succeeded.

The package finds the library through QXSERIALCTRL_LIBRARY (a file path),
then beside the package, then through the system's loader.
"""

import sys
import threading

import qxserialctrl as qx


def main(argv):
    port = argv[1] if len(argv) > 1 else "sim:example"
    watch_s = float(argv[2]) if len(argv) > 2 else 0.0

    info = qx.probe(port)
    print(f"found {info.vendor} {info.model}, version {info.version}, serial {info.serial_number} on {info.port}")

    # The callback runs on a thread of the library: it only sets the event.
    lost = threading.Event()
    with qx.Camera(info, on_lost=lambda message: lost.set()) as camera:
        print(f"Width {camera.get('Width', int)}")
        camera.set("ExposureTime", 2500.5)
        exposure = camera.get("ExposureTime", float)
        print(f"ExposureTime {exposure:.1f}")
        if exposure != 2500.5:
            print(f"ExposureTime reads back as {exposure}, not 2500.5", file=sys.stderr)
            return 1
        if lost.wait(watch_s):
            print("camera lost")
        elif watch_s > 0:
            print(f"camera still there after {watch_s:g} s")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except qx.QxSerialError as error:
        print(error, file=sys.stderr)
        sys.exit(1)
