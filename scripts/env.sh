# Sourced by scripts/run and scripts/test: one place for the build settings both share.
VEKO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VEKO_JOBS="${VEKO_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Relative paths in the cache key let every checkout of the project share one cache. With debug
# information ccache would also key on the working folder, which differs in every checkout; the line
# tables then name the folder of the checkout that compiled an object first, which backtraces survive.
export CCACHE_BASEDIR="$VEKO_ROOT"
export CCACHE_NOHASHDIR=1
# A miss compiles once: the include list comes from the compiler's own dependency file instead of a
# separate run of the preprocessor over every file (about a twentieth of a cold build).
export CCACHE_DEPEND=1
# Qt's resource compiler writes each file's modification time into its output, which differs in every
# checkout; a fixed time lets the resources hit the cache too (nothing reads a resource's time).
export QT_RCC_SOURCE_DATE_OVERRIDE="${QT_RCC_SOURCE_DATE_OVERRIDE:-1}"
# Precompiled headers are only cacheable with these relaxations.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
# One build of everything (normal and sanitized) takes about 4 GB; a smaller cache evicts its own start.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-16G}"

veko_configure() {  # veko_configure <build dir> [cmake options...]
  local dir="$1"; shift
  if [ ! -f "$VEKO_ROOT/$dir/build.ninja" ]; then
    cmake -S "$VEKO_ROOT" -B "$VEKO_ROOT/$dir" -G Ninja "$@" >/dev/null
  else
    cmake -S "$VEKO_ROOT" -B "$VEKO_ROOT/$dir" "$@" >/dev/null
  fi
}
