# Sourced by tools/demo.sh, tools/run-tests.sh, .ci/run and tools/check-fresh-machine.sh.
#
# The one list of the Debian packages each job needs; a package is named once, in the
# first job that needs it, and every later job needs the earlier ones' as well.
#   demo:  build the library, Ombrel and quenta-sim; the test station (SQLAlchemy with
#   Alembic for its results database, rich for its live table).
quenta_packages_demo=(cmake ninja-build g++ python3-sqlalchemy python3-alembic
  python3-rich)
#   tests: GoogleTest; pyserial (the RFC 2217 peer) and ser2net; pkg-config, make,
#   dpkg-dev and file (the installed tree, the examples, the .deb); pytest, matplotlib,
#   pip and setuptools (the Python package and its offline install); the station's
#   PostgreSQL server and client library, and jsonschema for its records; its dashboard
#   (Starlette under uvicorn, Jinja2, Chart.js) and the browser that tests it (Chromium
#   with its driver, through Selenium); zeroconf (network serial servers found over
#   mDNS).
quenta_packages_tests=(libgtest-dev libgmock-dev python3-serial pkgconf make dpkg-dev file
  python3-pytest python3-matplotlib ser2net python3-pip python3-setuptools postgresql
  python3-psycopg2 python3-jsonschema python3-starlette python3-uvicorn python3-jinja2
  libjs-chart.js python3-selenium chromium chromium-driver python3-zeroconf)
#   ci:    the Windows cross build and Wine; clang with its sanitizer and fuzzer runtimes;
#   mypy (the Python package's types).
quenta_packages_ci=(g++-mingw-w64-x86-64-posix wine64 wine clang libclang-rt-14-dev mypy)
#   bench: perf, to count the system calls of a transaction (tools/bench-cost.sh); the
#   benchmarks run on a machine with the tests' packages.
quenta_packages_bench=(linux-perf)
#
# need_debian_packages NAME PACKAGE...: on Debian and its derivatives, installs the
# packages that are missing when run as root; otherwise prints the apt-get line that
# installs them and exits, so a first run never stops halfway through a build. Other
# systems are left to their owner.
need_debian_packages() {
  local who=$1 package state
  shift
  command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 || return 0
  local missing=()
  for package in "$@"; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [[ $state == installed ]] || missing+=("$package")
  done
  ((${#missing[@]})) || return 0

  local install=(apt-get install -y --no-install-recommends "${missing[@]}")
  if ((EUID != 0)); then
    echo "$who: these Debian packages are missing: ${missing[*]}" >&2
    echo "$who: run this as root (or run $0 as root, which does it), then run $0 again:" >&2
    echo "  apt-get update && ${install[*]}" >&2
    exit 1
  fi
  echo "== Installing ${missing[*]}"
  local log
  log=$(mktemp)
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive "${install[@]}" -qq; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$who: installing the packages failed" >&2
    exit 1
  fi
  rm -f "$log"
}

# Parallel jobs: the machine's cores (QUENTA_JOBS overrides), never Ninja's cores + 2.
quenta_jobs() {
  echo "${QUENTA_JOBS:-$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}"
}
