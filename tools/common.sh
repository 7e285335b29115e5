# Shared by the project's scripts: finding CPython 3.13 and installing the
# Debian packages a fresh machine lacks for building and testing.

# Prints the path of a CPython 3.13 interpreter ($PYTHON first, then PATH, then pyenv).
find_python() {
    local candidate version
    for candidate in "${PYTHON:-}" python3.13; do
        [ -n "$candidate" ] || continue
        if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        version=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | tail -n 1)
        if [ -n "$version" ] && [ -x "$(pyenv root)/versions/$version/bin/python3.13" ]; then
            echo "$(pyenv root)/versions/$version/bin/python3.13"
            return 0
        fi
    fi
    echo "error: CPython 3.13 not found; set PYTHON to its path" >&2
    return 1
}

# Installs what building and testing need when missing: the compilers (GCC,
# clang with libFuzzer, the MinGW-w64 cross compiler), CMake, zlib headers,
# GoogleTest, clang-format and the LLVM coverage tools.
install_system_deps() {
    local wanted="g++ cmake zlib1g-dev libgtest-dev clang-format clang llvm libclang-rt-14-dev g++-mingw-w64-x86-64" missing="" pkg
    command -v dpkg >/dev/null 2>&1 || return 0
    for pkg in $wanted; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
    done
    [ -n "$missing" ] || return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing Debian packages:$missing"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >/dev/null
}
