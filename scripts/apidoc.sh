#!/usr/bin/env bash
# Builds the API reference of the public headers into build/apidoc/html.
# Fails (status 1) when doxygen reports any warning: an undocumented public
# name, an undocumented parameter or a malformed command.  Runs from any
# directory.
set -euo pipefail
cd "$(dirname "$0")/.."
# The version of the project() call, so that the reference names the release
# it describes.
QMAPI_VERSION=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt | head -n 1)
export QMAPI_VERSION
# Doxygen passes over the free functions and typedefs of a header that has
# no "@file" block without a warning: every public header needs one
# (export.h is not part of the reference).
missing=$(grep -L '@file' include/qmapi/*.h | grep -v '/export\.h$' || true)
if [ -n "$missing" ]; then
  echo "apidoc: no @file block in:" $missing >&2
  exit 1
fi
mkdir -p build/apidoc/include/qmapi
# qmapi/version.h is written by the build from cmake/version.h.in; the
# reference shows it with this version filled in.
IFS=. read -r major minor patch <<<"$QMAPI_VERSION"
sed -e "s/@PROJECT_VERSION_MAJOR@/$major/" -e "s/@PROJECT_VERSION_MINOR@/$minor/" \
  -e "s/@PROJECT_VERSION_PATCH@/$patch/" -e "s/@PROJECT_VERSION@/$QMAPI_VERSION/" \
  cmake/version.h.in >build/apidoc/include/qmapi/version.h
log=build/apidoc/warnings.log
# Warnings go to stderr; keep them in a log as well as on the terminal.
# Doxygen 1.9.4 ends with status 1 after a warning (FAIL_ON_WARNINGS); the
# log check also catches a warning that does not set the status.
status=0
doxygen docs/api/Doxyfile 2> >(tee "$log" >&2) || status=$?
wait
if [ "$status" -ne 0 ] || [ -s "$log" ]; then
  # With FAIL_ON_WARNINGS doxygen labels its warnings "error:".
  echo "apidoc: doxygen reported $(grep -c . "$log" || true) warning(s); see $log" >&2
  exit 1
fi
echo "apidoc: build/apidoc/html/index.html"
