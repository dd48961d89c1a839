"""Build a wheel or the source archive from the command line:

    python3 -m qxserialctrl_build wheel DIR [--library FILE [--find-library FILE] [--sim-program FILE]] [--plat TAG]
    python3 -m qxserialctrl_build wheel DIR --build [--build-dir DIR] [--sysroot DIR] [--plat TAG]
    python3 -m qxserialctrl_build sdist DIR
    python3 -m qxserialctrl_build inspect FILE

(with python/_build_backend on PYTHONPATH). Prints the file written, or
for `inspect` what the library file says about itself and the tag it earns.
`--build` builds the native files from the library's sources with CMake
(native.py); `--sysroot` builds them against the C library of an older
system's root (scripts/release: Debian 11, glibc 2.31).
"""

import argparse
import sys

from . import binaries, build_sdist, built_wheel, library_wheel


def main(argv=None) -> int:  # noqa: ANN001
    parser = argparse.ArgumentParser(prog="python3 -m qxserialctrl_build")
    sub = parser.add_subparsers(dest="command", required=True)
    wheel = sub.add_parser("wheel", help="a wheel: pure, carrying --library, or built (--build)")
    wheel.add_argument("directory")
    wheel.add_argument("--library", help="the library file to carry (libQxSerialCtrl.so.1, QxSerialCtrl.dll)")
    wheel.add_argument("--find-library", help="the companion library to carry beside it (libQxSerialFind.so.1, QxSerialFind.dll)")
    wheel.add_argument("--sim-program", help="the virtual camera qxserial-sim to carry beside it (Linux)")
    wheel.add_argument("--build", action="store_true", help="build the three Linux files from the sources with CMake")
    wheel.add_argument("--build-dir", help="with --build: the build folder, kept (default: a temporary one)")
    wheel.add_argument("--sysroot", help="with --build: the root of an older system to build against")
    wheel.add_argument("--plat", help="the platform tag asked for; it must fit the file")
    sdist = sub.add_parser("sdist", help="the source archive")
    sdist.add_argument("directory")
    show = sub.add_parser("inspect", help="what a library file is and the tag it earns")
    show.add_argument("file")
    args = parser.parse_args(argv)
    try:
        if args.command == "wheel":
            if args.build:
                if args.library or args.find_library or args.sim_program:
                    parser.error("--build makes the files; give no --library, --find-library or --sim-program")
                print(built_wheel(args.directory, build_dir=args.build_dir, sysroot=args.sysroot, plat=args.plat))
            else:
                if args.build_dir or args.sysroot:
                    parser.error("--build-dir and --sysroot go with --build")
                print(library_wheel(args.directory, args.library, args.plat, find_library=args.find_library,
                                    sim_program=args.sim_program))
        elif args.command == "sdist":
            print(build_sdist(args.directory))
        else:
            lib = binaries.inspect(args.file)
            floor = lib.glibc_floor()
            print(f"format {lib.format}\nmachine {lib.machine}\nname {lib.soname}")
            print("needs " + " ".join(lib.needed))
            if floor:
                print(f"glibc {floor[0]}.{floor[1]}")
            print(f"tag {binaries.platform_tag(lib)}")
    except (ValueError, OSError) as e:
        print(f"qxserialctrl_build: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
