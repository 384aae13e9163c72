# Invoked directly over SSH, before loading the Python workflow runner.
# user_runtime.sh is prepended by the native application.
unset PYTHONHOME PYTHONPATH

zelqa_runtime_linked() {
  if [ -L "$HOME/zelqa" ] || [ -L "$zelqa_runtime_root" ]; then
    echo "环境目录不能是符号链接" >&2
    return 0
  fi
  return 1
}

case "$zelqa_repair_action" in
  status)
    if zelqa_runtime_linked; then exit 1; fi
    zelqa_log=$(ls -1t "$zelqa_runtime_root"/repair-*.log 2>/dev/null | head -n 1)
    if [ -n "$zelqa_log" ] && [ -f "$zelqa_log" ] && [ ! -L "$zelqa_log" ]; then
      echo "log=$zelqa_log"
      tail -c 24000 "$zelqa_log"
    else
      echo "No repair log yet"
    fi
    exit 0
    ;;
  inspect)
    echo "host=$(hostname)"
    echo "architecture=$(uname -m)"
    echo "uid=$(id -u)"
    getconf GNU_LIBC_VERSION 2>/dev/null || true
    for zelqa_tool in bash curl wget tar sha256sum flock; do
      command -v "$zelqa_tool" 2>/dev/null || true
    done
    if zelqa_find_python; then
      echo "python=$ZELQA_PYTHON"
    else
      echo "python=unavailable; run server_environment action repair"
    fi
    if [ -x "$zelqa_runtime_root/micromamba" ]; then
      "$zelqa_runtime_root/micromamba" --version 2>&1 || true
    fi
    exit 0
    ;;
  repair)
    umask 077
    if zelqa_runtime_linked; then exit 1; fi
    mkdir -p "$zelqa_runtime_root" || exit 1
    zelqa_log=$(mktemp "$zelqa_runtime_root/repair-XXXXXXXX.log") || exit 1
    echo "log=$zelqa_log"
    zelqa_installer_exit=0
    zelqa_install_runtime analysis >>"$zelqa_log" 2>&1 || zelqa_installer_exit=$?
    printf '\ninstaller_exit=%s\n' "$zelqa_installer_exit" >>"$zelqa_log"
    tail -c 24000 "$zelqa_log"
    if [ "$zelqa_installer_exit" -ne 0 ]; then exit "$zelqa_installer_exit"; fi
    if ! "$zelqa_runtime_env/bin/python3" -c 'import ssl, sqlite3, ctypes, yaml' >>"$zelqa_log" 2>&1; then
      tail -c 24000 "$zelqa_log"
      exit 1
    fi
    zelqa_find_python || exit 1
    echo
    echo "ready=true"
    echo "python=$ZELQA_PYTHON"
    exit 0
    ;;
  *)
    echo "Unknown environment operation" >&2
    exit 2
    ;;
esac
