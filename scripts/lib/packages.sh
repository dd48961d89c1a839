# Sourced by the scripts: one way to install the Debian packages a script
# needs. Collect what is missing with qx_need_*, then qx_install_needed
# installs all of it in one apt-get run (package lists fetched once).
#   qx_need_command CMD PKG...   PKG when CMD is not on PATH
#   qx_need_file FILE PKG...     PKG when FILE does not exist
#   qx_need_python MODULES PKG...  PKG when /usr/bin/python3 cannot import MODULES
#   qx_need_package PKG...       PKG when dpkg does not have it installed
#   qx_install_needed            installs the collected packages (as root);
#                                without root, names them and fails
qx_needed=()

qx_need_command() {
  local cmd=$1
  shift
  command -v "$cmd" >/dev/null 2>&1 || qx_needed+=("$@")
}

qx_need_file() {
  local file=$1
  shift
  [ -e "$file" ] || qx_needed+=("$@")
}

qx_need_python() {
  local modules=$1
  shift
  /usr/bin/python3 -c "import $modules" >/dev/null 2>&1 || qx_needed+=("$@")
}

qx_need_package() {
  local pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || qx_needed+=("$pkg")
  done
}

qx_install_needed() {
  [ ${#qx_needed[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${qx_needed[*]} (run as root to install them)" >&2
    return 1
  fi
  local pkg
  for pkg in "${qx_needed[@]}"; do
    case $pkg in
      *:i386)
        dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
        ;;
    esac
  done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${qx_needed[@]}"
  qx_needed=()
}
