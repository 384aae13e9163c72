# Zelqa user-owned runtime. No system package manager or privilege elevation.
zelqa_runtime_root="$HOME/zelqa/.runtime"
zelqa_runtime_env="$zelqa_runtime_root/env"

# Whether an entry (ls -ldn's line on standard input) belongs to root or
# this account and no one else may change it: no write for group or others,
# except in a folder of root's with the sticky bit (like /tmp), where others
# may add names of their own but not replace root's or this account's.
zelqa_owned_entry() {
  read -r zelqa_entry_mode zelqa_entry_links zelqa_entry_owner zelqa_entry_rest || return 1
  [ "$zelqa_entry_owner" = 0 ] || [ "$zelqa_entry_owner" = "$(id -u)" ] || return 1
  case $zelqa_entry_mode in
    d????????[tT]*) [ "$zelqa_entry_owner" = 0 ] && return 0 ;;
  esac
  case $zelqa_entry_mode in
    ?????w* | ????????w*) return 1 ;;
  esac
  return 0
}

# Sets zelqa_owned to the physical path of the program "$1" when it and
# every folder on the way to it, through its links, are out of other
# accounts' reach; that path, not "$1", is what may then run.
zelqa_owned_program() {
  zelqa_owned=
  zelqa_file=$1
  zelqa_hops=0
  while :; do
    case $zelqa_file in */*) ;; *) zelqa_file=./$zelqa_file ;; esac
    zelqa_dir=$(cd -P -- "${zelqa_file%/*}/" 2>/dev/null && pwd -P) || return 1
    zelqa_at=/
    zelqa_rest=${zelqa_dir#/}
    while :; do
      ls -ldn -- "$zelqa_at" 2>/dev/null | zelqa_owned_entry || return 1
      [ -n "$zelqa_rest" ] || break
      zelqa_at="${zelqa_at%/}/${zelqa_rest%%/*}"
      case $zelqa_rest in */*) zelqa_rest=${zelqa_rest#*/} ;; *) zelqa_rest= ;; esac
    done
    zelqa_file="${zelqa_dir%/}/${zelqa_file##*/}"
    [ -L "$zelqa_file" ] || break
    zelqa_hops=$((zelqa_hops + 1))
    [ "$zelqa_hops" -le 16 ] || return 1
    zelqa_link=$(ls -ld -- "$zelqa_file" 2>/dev/null) || return 1
    zelqa_link=${zelqa_link#*" $zelqa_file -> "}
    case $zelqa_link in /*) zelqa_file=$zelqa_link ;; *) zelqa_file="${zelqa_dir%/}/$zelqa_link" ;; esac
  done
  [ -f "$zelqa_file" ] || return 1
  ls -ldn -- "$zelqa_file" 2>/dev/null | zelqa_owned_entry || return 1
  zelqa_owned=$zelqa_file
}

# A Python found usable is remembered, so that a request starts Python once
# and not once more to check it: an empty file in the private runtime root
# named by the device, inode, size, modification and change times of the
# Python's file, so that a Python replaced or changed in any way is checked
# again. Such a name counts only in a folder of this account's own that no one
# else may write to, where no other account could have made it. Sets
# zelqa_checked to the name for the Python "$1", or to nothing when there is
# none to trust (no HOME, no stat, or a folder that is not private).
zelqa_checked_name() {
  zelqa_checked=
  if [ -z "${HOME%/}" ] || [ -L "$HOME/zelqa" ] || [ -L "$zelqa_runtime_root" ] ||
    [ ! -d "$zelqa_runtime_root" ] || [ ! -O "$zelqa_runtime_root" ]; then
    return 0
  fi
  set -- $(stat -L -c '%a %d %i %s %.9Y %.9Z' -- "$zelqa_runtime_root" "$1" 2>/dev/null)
  [ $# = 12 ] || return 0
  case $1 in *[2367]? | *[2367]) return 0 ;; esac
  case "$8 $9 ${10} ${11} ${12}" in *[!0-9.\ ]*) return 0 ;; esac
  zelqa_checked="$zelqa_runtime_root/python-checked-$8-$9-${10}-${11}-${12}"
}

# Remembers ZELQA_PYTHON as checked in the private runtime root, making that
# root only inside a program folder the account already has (a runner is
# installed there): on an account without one, a search, such as a read-only
# query's, makes nothing. A failure only means the next search checks again.
zelqa_remember_python() {
  if [ -z "$zelqa_checked" ] && [ -n "${HOME%/}" ] && [ -d "$HOME/zelqa" ] && [ ! -L "$HOME/zelqa" ] &&
    [ -O "$HOME/zelqa" ] && [ ! -e "$zelqa_runtime_root" ] && [ ! -L "$zelqa_runtime_root" ]; then
    (umask 077 && mkdir -- "$zelqa_runtime_root") 2>/dev/null
    zelqa_checked_name "$ZELQA_PYTHON"
  fi
  if [ -n "$zelqa_checked" ] && [ ! -e "$zelqa_checked" ]; then
    (umask 077 && : >"$zelqa_checked") 2>/dev/null
  fi
  return 0
}

# Sets and exports ZELQA_PYTHON to the first Python 3.9 or newer in the
# account's reach; the private environment comes first. A candidate outside
# HOME and the system's program folders runs only when zelqa_owned_program
# finds it out of other accounts' reach: a Python another account could
# change would run as this account. With the argument "recheck", each
# candidate is checked again, whatever is remembered.
zelqa_find_python() {
  ZELQA_PYTHON=
  zelqa_recheck=${1:-}
  zelqa_skipped=
  for zelqa_candidate in \
    "$zelqa_runtime_env/bin/python3" \
    "${CONDA_PREFIX:-/nonexistent}/bin/python3" \
    "${CONDA_EXE:+${CONDA_EXE%/conda}/python3}" \
    "$(command -v python3 2>/dev/null)" \
    "$HOME/miniforge3/bin/python3" \
    "$HOME/miniconda3/bin/python3" \
    "$HOME/anaconda3/bin/python3" \
    "$HOME/../../apps/Anaconda3/bin/python3" \
    /opt/conda/bin/python3 \
    /opt/anaconda3/bin/python3; do
    if [ -z "$zelqa_candidate" ] || [ ! -x "$zelqa_candidate" ]; then continue; fi
    case $zelqa_candidate in
      */../* | */./*) zelqa_outside=1 ;;
      /usr/bin/*/* | /bin/*/* | /usr/local/bin/*/*) zelqa_outside=1 ;;
      /usr/bin/* | /bin/* | /usr/local/bin/*) zelqa_outside= ;;
      "${HOME%/}"/*) if [ "${HOME%/}" ]; then zelqa_outside=; else zelqa_outside=1; fi ;;
      *) zelqa_outside=1 ;;
    esac
    if [ -n "$zelqa_outside" ]; then
      if ! zelqa_owned_program "$zelqa_candidate"; then
        zelqa_skipped="$zelqa_skipped
未使用 $zelqa_candidate：它或它所在的目录不属于当前账号或 root，或其他账号可以修改"
        continue
      fi
      zelqa_candidate=$zelqa_owned
    fi
    zelqa_checked_name "$zelqa_candidate"
    if [ -z "$zelqa_recheck" ] && [ -n "$zelqa_checked" ] && [ -f "$zelqa_checked" ] &&
      [ ! -L "$zelqa_checked" ] && [ -O "$zelqa_checked" ]; then
      ZELQA_PYTHON=$zelqa_candidate
      export ZELQA_PYTHON
      return 0
    fi
    if "$zelqa_candidate" -c 'import sys;sys.exit(sys.version_info < (3,9))' >/dev/null 2>&1; then
      ZELQA_PYTHON=$zelqa_candidate
      export ZELQA_PYTHON
      zelqa_remember_python
      return 0
    fi
    if [ -n "$zelqa_checked" ] && [ -f "$zelqa_checked" ]; then rm -f -- "$zelqa_checked"; fi
  done
  export ZELQA_PYTHON
  if [ -n "$zelqa_skipped" ]; then printf '%s\n' "${zelqa_skipped#?}" >&2; fi
  return 1
}

# Installs micromamba and the private environment into the runtime root.
# Every step checks its own status: a caller's `||` or `if` switches `set -e`
# off inside the whole function, and a failed checksum must still stop it.
zelqa_install_runtime() (
  set -eu
  unset PYTHONHOME PYTHONPATH
  umask 077
  zelqa_mode=${1:-python}
  zelqa_fail() { echo "$1" >&2; exit 1; }
  [ "$(id -u)" != 0 ] || zelqa_fail "请使用普通服务器账号准备环境"
  if [ -L "$HOME/zelqa" ] || [ -L "$zelqa_runtime_root" ] || [ -L "$zelqa_runtime_env" ]; then
    zelqa_fail "环境目录不能是符号链接"
  fi
  mkdir -p "$zelqa_runtime_root" || exit 1

  command -v flock >/dev/null 2>&1 || zelqa_fail "服务器缺少环境安装锁工具 flock"
  zelqa_lock="$zelqa_runtime_root/install.lock"
  [ ! -L "$zelqa_lock" ] || zelqa_fail "环境文件不能是符号链接"
  exec 9>"$zelqa_lock" || exit 1
  # A kernel lock on the open descriptor: a dropped SSH session releases it.
  flock -w @ZELQA_INSTALL_LOCK_WAIT@ 9 || zelqa_fail "另一个环境配置仍在进行，请稍后重试"

  if [ -e "$zelqa_runtime_env" ] && [ ! -f "$zelqa_runtime_env/conda-meta/history" ]; then
    zelqa_aside="$zelqa_runtime_root/env-incomplete-$(date +%s)-$$"
    if [ -e "$zelqa_aside" ] || [ -L "$zelqa_aside" ]; then zelqa_fail "无法移开未完成的环境目录"; fi
    mv "$zelqa_runtime_env" "$zelqa_aside" || exit 1
  fi

  case "$(uname -m)" in
    x86_64)
      zelqa_platform=linux-64 zelqa_sha256='@ZELQA_MICROMAMBA_SHA256_LINUX_64@'
      zelqa_sha256_setting=ZELQA_MICROMAMBA_SHA256_LINUX_64
      ;;
    aarch64 | arm64)
      zelqa_platform=linux-aarch64 zelqa_sha256='@ZELQA_MICROMAMBA_SHA256_LINUX_AARCH64@'
      zelqa_sha256_setting=ZELQA_MICROMAMBA_SHA256_LINUX_AARCH64
      ;;
    *) zelqa_fail "当前服务器架构尚不支持自动配置" ;;
  esac
  # Without a published checksum nothing is downloaded at all.
  [ -n "$zelqa_sha256" ] || zelqa_fail "未配置独立安装器的校验值（构建设置 $zelqa_sha256_setting），已拒绝下载"
  unset HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy
  if ! command -v sha256sum >/dev/null 2>&1 || ! command -v tar >/dev/null 2>&1; then
    zelqa_fail "服务器缺少下载校验或解压工具"
  fi

  zelqa_archive="$zelqa_runtime_root/micromamba-2.3.3-$zelqa_platform.tar.bz2"
  zelqa_part="$zelqa_archive.part"
  if ! { [ -f "$zelqa_archive" ] &&
    printf '%s  %s\n' "$zelqa_sha256" "$zelqa_archive" | sha256sum -c --status - 2>/dev/null; }; then
    if [ -L "$zelqa_archive" ] || [ -L "$zelqa_part" ]; then zelqa_fail "环境文件不能是符号链接"; fi
    zelqa_url="https://@ZELQA_PACKAGE_HOST@/conda-forge/$zelqa_platform/micromamba-2.3.3-0.tar.bz2"
    if command -v curl >/dev/null 2>&1; then
      curl --fail --location --proto '=https' --connect-timeout 20 --max-time 180 --max-filesize 33554432 \
        --output "$zelqa_part" "$zelqa_url" >&2 || exit $?
    elif command -v wget >/dev/null 2>&1; then
      wget --https-only --timeout=30 --tries=2 --output-document="$zelqa_part" "$zelqa_url" >&2 || exit $?
    else
      zelqa_fail "服务器需要 curl 或 wget 才能下载环境"
    fi
    printf '%s  %s\n' "$zelqa_sha256" "$zelqa_part" | sha256sum -c - >&2 || zelqa_fail "独立安装器校验失败"
    mv -f "$zelqa_part" "$zelqa_archive" || exit 1
  fi

  zelqa_micromamba="$zelqa_runtime_root/micromamba"
  [ ! -L "$zelqa_micromamba" ] || zelqa_fail "环境文件不能是符号链接"
  tar -xjOf "$zelqa_archive" bin/micromamba >"$zelqa_micromamba" || exit 1
  chmod 700 "$zelqa_micromamba" || exit 1
  "$zelqa_micromamba" --version >&2 || zelqa_fail "独立安装器无法运行，请检查服务器系统兼容性；原有 Conda 未修改"

  MAMBA_ROOT_PREFIX="$zelqa_runtime_root/mamba"
  export MAMBA_ROOT_PREFIX
  zelqa_operation=create
  if [ -f "$zelqa_runtime_env/conda-meta/history" ]; then zelqa_operation=install; fi
  # The agent may choose the version and the channel: each stays one word.
  set -- "python=${ZELQA_BOOTSTRAP_PYTHON:-3.12}"
  if [ "$zelqa_mode" = analysis ]; then set -- "$@" micromamba pyyaml; fi
  "$zelqa_micromamba" --no-rc "$zelqa_operation" --yes --prefix "$zelqa_runtime_env" \
    --override-channels --channel-priority strict -c "${ZELQA_BOOTSTRAP_CHANNEL:-conda-forge}" "$@" >&2
)

# ZELQA_PYTHON from the account's reach, else from a fresh private environment.
zelqa_prepare_python() {
  zelqa_find_python recheck && return 0
  zelqa_install_runtime python || return 1
  zelqa_find_python
}
