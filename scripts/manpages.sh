#!/usr/bin/env bash
# Writes the manual pages docs/man/qmc.1 and docs/man/qmsim.1 from the built
# programs, which make them from the tables and texts of their own --help.
# Run it after changing an option, a command or a help text, and commit the
# pages with the change; the tests Programs/ManPage.InStepWithTheProgram/* tell when.
#
#   scripts/manpages.sh [BUILD_DIR]      (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
cmake --build "$build" --target qmc qmsim >/dev/null
for program in qmc qmsim; do
  "$build/tools/$program/$program" --manpage >"docs/man/$program.1.new"
  mv "docs/man/$program.1.new" "docs/man/$program.1"
done
echo "wrote docs/man/qmc.1 and docs/man/qmsim.1"
