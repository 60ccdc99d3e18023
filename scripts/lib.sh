# Shared helpers of the scripts in this folder (sourced, not run).

# install_packages PKG...: install the Debian packages that are missing.
install_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}" >&2
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        $sudo apt-get update -qq >&2 &&
            DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
    fi
}

BUILD_PACKAGES=(cmake g++ make pkg-config zlib1g-dev libjpeg62-turbo-dev libdeflate-dev libzstd-dev libjbig-dev libpng-dev)
