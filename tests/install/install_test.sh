#!/usr/bin/env bash
# `cmake --install` into a temporary prefix puts the executables and the shell
# completions in place, and the installed zelvane runs.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail

build=${1:?build folder}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zelvane-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"

status=0
for file in bin/zelvane bin/zelvane-devserver share/bash-completion/completions/zelvane \
  share/zsh/vendor-completions/_zelvane share/fish/vendor_completions.d/zelvane.fish lib/systemd/system/zelvane@.service; do
  if [[ ! -s $prefix/$file ]]; then
    echo "missing after install: $file"
    status=1
  fi
done
for exe in bin/zelvane bin/zelvane-devserver; do
  [[ -x $prefix/$exe ]] || { echo "not executable: $exe"; status=1; }
done
grep -q 'mirror' "$prefix/share/bash-completion/completions/zelvane" || { echo "bash completion lacks the mirror command"; status=1; }

# The template unit runs the installed zelvane and passes systemd's own check
# (an instance for root, who exists everywhere; nothing is loaded or started).
unit="$prefix/lib/systemd/system/zelvane@.service"
grep -qx "ExecStart=$prefix/bin/zelvane up --plain" "$unit" || { echo "template unit names another zelvane"; status=1; }
if command -v systemd-analyze >/dev/null; then
  cp "$unit" "$prefix/zelvane@root.service"
  verify=$(systemd-analyze verify "$prefix/zelvane@root.service" 2>&1) || { echo "systemd-analyze verify failed: $verify"; status=1; }
  [[ -z $verify ]] || { echo "systemd-analyze verify warned: $verify"; status=1; }
fi

mkdir -p "$prefix/home"
# The update check must not leave the machine: point its feed at a closed loopback port.
echo "ZELVANE_GITHUB_API_URL=http://127.0.0.1:9" >"$prefix/home/.env.local"
version=$(cd "$prefix/home" && env -i PATH=/usr/bin:/bin HOME="$prefix/home" NO_COLOR=1 ZELVANE_GITHUB_API_URL=http://127.0.0.1:9 "$prefix/bin/zelvane" --version) ||
  { echo "installed zelvane --version failed"; status=1; }
[[ $version == zelvane\ * ]] || { echo "unexpected version text: $version"; status=1; }
# The whole help is read first: grep -q stopping early would end the writer with SIGPIPE.
devserver_help=$("$prefix/bin/zelvane-devserver" --help) || { echo "installed zelvane-devserver --help failed"; status=1; }
[[ $devserver_help == *--public-http-port* ]] || { echo "installed devserver help lacks options"; status=1; }
((status == 0)) && echo "installed: $version"
exit $status
