# shellcheck shell=bash disable=SC2034 # the qx_ variables are read by the scripts that source this file
# Sourced by the Windows scripts (test-windows, test-net-windows): the two
# Windows architectures, their cross builds and Wine prefixes, and virtual
# cameras (native qxserial-sim programs) on pseudo-terminals, each fed its
# control lines through a fifo that the sourcing shell holds open. Needs
# scripts/lib/packages.sh sourced first, and `root` set to the source tree.
#
#   qx_win_archs                  the architectures QX_WIN_ARCH names, one a line:
#                                 i686, x86_64, or both (the default, "both")
#   qx_win_need_packages ARCH...  collects the packages those runs need
#                                 (install them with qx_install_needed)
#   qx_win_build_dir ARCH         the architecture's cross build directory:
#                                 QX_WIN_BUILD_DIR (default build-win) for
#                                 i686, QX_WIN64_BUILD_DIR (default build-win64)
#                                 for x86_64, relative ones under root
#   qx_win_select ARCH            sets qx_arch, qx_triple, qx_toolchain, qx_build
#                                 (qx_win_build_dir), qx_wine (the architecture's loader),
#                                 exports the Wine variables of its prefix, and
#                                 puts a `wine` that is that loader first in PATH
#   qx_wine ARGS...               runs the selected architecture's Wine loader
#   qx_win_configure              configures the cross build in qx_build: a
#                                 Release build, tests included, which the
#                                 release stage packages (scripts/release's
#                                 QX_RELEASE_WIN32_BUILD, QX_RELEASE_WIN64_BUILD)
#   qx_wine_boot LOG              makes the prefix, or brings it up to date
#   qx_wine_map_port COM PTY LOG  maps COM to the pseudo-terminal PTY for the
#                                 programs started after it
#   qx_win_program NAME           the path of a built program NAME(.exe) in
#                                 qx_build (empty when it was not built)
#   qx_find_sim                   sets qx_sim_program: QX_SIM_PROGRAM, else the
#                                 one of the native build QX_NATIVE_BUILD, else
#                                 one built once in build-win/native
#   qx_sim_start NAME DIR         starts a camera NAME, its output and fifo in
#                                 DIR; sets qx_sim_pty to its pseudo-terminal
#   qx_sim_send NAME LINE         sends camera NAME a control line
#   qx_sim_stop NAME              asks camera NAME to quit and waits (killed
#                                 after 5 s); ends its relay
#   qx_sim_stop_all               stops every camera still running
#   qx_sim_relay NAME COM DIR     a camera NAME behind COM (a dosdevices link,
#                                 which Wine resolves at each open) that a
#                                 Windows program steers: each line written to
#                                 the fifo qx_relay_requests goes to the camera,
#                                 and its answer ("ok" or "error: ...") is
#                                 added to the file qx_relay_replies once it
#                                 is carried out; a replug moves the link to
#                                 the new pseudo-terminal. Both are set as
#                                 Wine paths (Z:...) for QX_TEST_RELAY_*
#                                 (tests/sim_relay_win32.h). Start it after
#                                 qx_wine_map_port, whose restart of the Wine
#                                 server rewrites the links.

: "${root:?scripts/lib/wine.sh needs root, the source tree}"
declare -A qx_sim_fd=() qx_sim_pid=() qx_sim_fifo=() qx_sim_relay_pid=() qx_sim_relay_fifo=()
qx_path_before_wine=$PATH

qx_win_archs() {
  case ${QX_WIN_ARCH:-both} in
    both) printf '%s\n' i686 x86_64 ;;
    i686 | x86_64) printf '%s\n' "$QX_WIN_ARCH" ;;
    *)
      echo "QX_WIN_ARCH=$QX_WIN_ARCH: give i686, x86_64 or both" >&2
      return 1
      ;;
  esac
}

# Debian keeps the 64-bit loader out of PATH in some releases.
qx_wine64_loader() {
  PATH=$qx_path_before_wine command -v wine64 2>/dev/null && return 0
  [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64
}

qx_win_need_packages() {
  local arch
  qx_need_command cmake cmake
  qx_need_command ninja ninja-build
  qx_need_command wine wine
  for arch in "$@"; do
    case $arch in
      i686)
        qx_need_command i686-w64-mingw32-g++-posix g++-mingw-w64-i686
        qx_need_package wine32:i386
        ;;
      x86_64)
        qx_need_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
        qx_need_package wine64
        ;;
    esac
  done
}

qx_win_build_dir() {
  local dir
  case $1 in
    i686) dir=${QX_WIN_BUILD_DIR:-build-win} ;;
    x86_64) dir=${QX_WIN64_BUILD_DIR:-build-win64} ;;
    *)
      echo "no Windows architecture $1" >&2
      return 1
      ;;
  esac
  case $dir in /*) ;; *) dir=$root/$dir ;; esac
  printf '%s\n' "$dir"
}

qx_win_select() {
  qx_arch=$1
  qx_build=$(qx_win_build_dir "$qx_arch")
  case $qx_arch in
    i686)
      qx_triple=i686-w64-mingw32
      qx_wine=$(PATH=$qx_path_before_wine command -v wine)
      export WINEARCH=win32
      ;;
    x86_64)
      qx_triple=x86_64-w64-mingw32
      qx_wine=$(qx_wine64_loader)
      export WINEARCH=win64
      ;;
    *)
      echo "no Windows architecture $qx_arch" >&2
      return 1
      ;;
  esac
  [ -n "$qx_wine" ] || {
    echo "no Wine loader for $qx_arch" >&2
    return 1
  }
  qx_toolchain=$root/cmake/mingw-w64-$qx_arch.cmake
  # Programs that call `wine` (tests/cli_win32.py) get this architecture's
  # loader. Debian's wine script starts the 32-bit one, which runs a 64-bit
  # program as a child of its own: a signal sent to it (Ctrl-C for
  # qxserial.exe watch) then never reaches the program.
  mkdir -p "$qx_build/wine-loader"
  printf '#!/bin/sh\nexec %s "$@"\n' "$qx_wine" >"$qx_build/wine-loader/wine"
  chmod +x "$qx_build/wine-loader/wine"
  export PATH=$qx_build/wine-loader:$qx_path_before_wine
  # One prefix per architecture: a 32-bit prefix cannot run 64-bit programs.
  export WINEPREFIX=$qx_build/wineprefix WINEDEBUG=-all
  # No Mono or Gecko: nothing here needs them, and their installers would ask.
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

qx_wine() { "$qx_wine" "$@"; }

# Release, as the zips and wheels are built: the tests under Wine run the
# code that ships, and the release stage packages this build instead of
# cross-building again (CPack strips what it packages).
qx_win_configure() {
  cmake -S "$root" -B "$qx_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$qx_toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_BENCH=OFF -DQX_WERROR=ON
}

qx_wine_boot() {
  local log=$1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "making the Wine prefix $WINEPREFIX ($WINEARCH)"
    qx_wine wineboot -i >>"$log" 2>&1
  else
    qx_wine wineboot >>"$log" 2>&1
  fi
}

qx_wine_map_port() {
  local com=$1 pty=$2 log=$3
  # Wine 8 reads a tty's rate with cfgetospeed and knows only the classic
  # speed codes; qxserial-sim sets those where a rate has one, and the line
  # is set once more here through the ordinary interface so that
  # GetCommState never meets a rate it cannot name (error 87).
  stty -F "$pty" 115200
  qx_wine reg add 'HKLM\Software\Wine\Ports' /v "$com" /t REG_SZ /d "$pty" /f >>"$log" 2>&1
  # The port mapping is read when the Wine server starts.
  wineserver -k >>"$log" 2>&1 || true
  wineserver -w >>"$log" 2>&1 || true
}

qx_win_program() {
  local name=$1 dir
  for dir in "$qx_build" "$qx_build/tools" "$qx_build/tests" "$qx_build"/tools/*/; do
    dir=${dir%/}
    if [ -f "$dir/$name.exe" ]; then
      echo "$dir/$name.exe"
      return 0
    fi
  done
}

# A native program of a build directory, in tools/ or in a folder of its own
# under tools/.
qx_native_program() {
  local build=$1 name=$2 path
  for path in "$build/tools/$name" "$build/tools/$name/$name"; do
    if [ -f "$path" ] && [ -x "$path" ]; then
      echo "$path"
      return 0
    fi
  done
}

qx_find_sim() {
  qx_sim_program=${QX_SIM_PROGRAM:-}
  if [ -z "$qx_sim_program" ] && [ -n "${QX_NATIVE_BUILD:-}" ]; then
    qx_sim_program=$(qx_native_program "$QX_NATIVE_BUILD" qxserial-sim)
  fi
  [ -n "$qx_sim_program" ] && return 0
  local native=${QX_WIN_BUILD_DIR:-build-win}/native
  case $native in /*) ;; *) native=$root/$native ;; esac
  echo "no native qxserial-sim given: building one in $native"
  cmake -S "$root" -B "$native" -G Ninja -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF >/dev/null
  cmake --build "$native" --target qxserial-sim
  qx_sim_program=$(qx_native_program "$native" qxserial-sim)
  [ -n "$qx_sim_program" ] || {
    echo "qxserial-sim was not built in $native" >&2
    return 1
  }
}

qx_sim_start() {
  local name=$1 dir=$2 fd pty=
  local fifo=$dir/$name.ctl out=$dir/$name.out
  mkdir -p "$dir"
  rm -f "$fifo"
  mkfifo "$fifo"
  # The end of its input quits the camera: the fifo stays open here.
  "$qx_sim_program" <"$fifo" >"$out" 2>&1 &
  qx_sim_pid[$name]=$!
  exec {fd}>"$fifo"
  qx_sim_fd[$name]=$fd
  qx_sim_fifo[$name]=$fifo
  for _ in $(seq 100); do
    pty=$(head -n 1 "$out" 2>/dev/null || true)
    [ -n "$pty" ] && break
    sleep 0.1
  done
  case $pty in
    /dev/*) qx_sim_pty=$pty ;;
    *)
      echo "qxserial-sim gave no pseudo-terminal: $(cat "$out")" >&2
      return 1
      ;;
  esac
}

qx_sim_send() {
  local name=$1
  shift
  echo "$*" >&"${qx_sim_fd[$name]}"
}

qx_sim_stop() {
  local name=$1
  local fd=${qx_sim_fd[$name]:-} pid=${qx_sim_pid[$name]:-} relay=${qx_sim_relay_pid[$name]:-}
  if [ -n "$relay" ]; then
    kill "$relay" 2>/dev/null || true
    wait "$relay" 2>/dev/null || true
    rm -f "${qx_sim_relay_fifo[$name]}"
    unset "qx_sim_relay_pid[$name]" "qx_sim_relay_fifo[$name]"
  fi
  if [ -n "$fd" ]; then
    { echo quit >&"$fd"; } 2>/dev/null || true
    exec {fd}>&-
  fi
  if [ -n "$pid" ]; then
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  [ -n "${qx_sim_fifo[$name]:-}" ] && rm -f "${qx_sim_fifo[$name]}"
  unset "qx_sim_fd[$name]" "qx_sim_pid[$name]" "qx_sim_fifo[$name]"
}

qx_sim_stop_all() {
  local name
  for name in "${!qx_sim_pid[@]}"; do qx_sim_stop "$name"; done
}

# A Wine path (Z:\...) for a Unix path.
qx_wine_path() { printf 'Z:%s' "${1//\//\\}"; }

qx_sim_relay() {
  local name=$1 com=$2 dir=$3
  qx_sim_start "$name" "$dir"
  local link=$WINEPREFIX/dosdevices/${com,,}
  ln -sfn "$qx_sim_pty" "$link"
  local requests=$dir/$name.requests replies=$dir/$name.replies out=$dir/$name.out
  rm -f "$requests"
  mkfifo "$requests"
  : >"$replies"
  (
    # Open both ways: a writer's open never waits, and its close is no end.
    exec {in}<>"$requests"
    local line answer i
    local -a before after
    while IFS= read -r line <&"$in"; do
      mapfile -t before <"$out"
      echo "$line" >&"${qx_sim_fd[$name]}"
      answer=
      for _ in $(seq 1000); do
        mapfile -t after <"$out"
        for ((i = ${#before[@]}; i < ${#after[@]}; i++)); do
          case ${after[i]} in
            /dev/*) [ "$line" = replug ] && ln -sfn "${after[i]}" "$link" ;;
            ok | error*) answer=${after[i]} && break ;;
          esac
        done
        [ -n "$answer" ] && break
        sleep 0.01
      done
      echo "${answer:-error: the camera did not answer}" >>"$replies"
    done
  ) &
  qx_sim_relay_pid[$name]=$!
  qx_sim_relay_fifo[$name]=$requests
  qx_relay_requests=$(qx_wine_path "$requests")
  qx_relay_replies=$(qx_wine_path "$replies")
}
