"""packages_test.py SOURCE_DIR: scripts/packages.txt is the one list of the
Debian packages each purpose needs. The scripts name only its purposes,
debian/control's Build-Depends are its build, panel and package lines, and
every apt-get line of the install documentation installs the packages of
the purposes it is for, and docs/building.md names every purpose."""
import re
import sys
from pathlib import Path

source = Path(sys.argv[1])
failures = []


def read_table():
    table = {}
    for line in (source / "scripts/packages.txt").read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if words:
            table.setdefault(words[0], []).extend(words[1:])
    return table


table = read_table()


def packages(*purposes):
    return {package for purpose in purposes for package in table[purpose]}


# The scripts name purposes, each one in the table.
for script in ["scripts/run", "scripts/test", ".ci/run"]:
    text = (source / script).read_text().replace("\\\n", " ")
    lines = re.findall(r"^\s*scripts/require-packages\s+([^|&;\n]*)", text, re.M)
    if not lines:
        failures.append(f"{script} runs no scripts/require-packages")
    for word in " ".join(lines).split():
        if word not in table:
            failures.append(f"{script} requires {word}, which is no purpose of scripts/packages.txt")
test_line = re.search(r"^scripts/require-packages (.*)$", (source / "scripts/test").read_text(), re.M).group(1)
for purpose in set(table) - set(test_line.split()) - {"fresh-machine"}:
    failures.append(f"scripts/test does not require the purpose {purpose}")

# Build-Depends: the build, panel and package lines; Debian policy lets
# build-essential's own packages go unnamed.
control = (source / "debian/control").read_text()
field = re.search(r"^Build-Depends:(.*(?:\n[ \t].*)*)", control, re.M).group(1)
build_depends = set()
for relation in field.split(","):
    name = relation.split()[0]
    build_depends.add("debhelper" if name == "debhelper-compat" else name)
build_essential = {"make", "gcc", "g++", "libc6-dev", "dpkg-dev"}
wanted = packages("build", "panel", "package")
if build_depends - wanted:
    failures.append(f"Build-Depends has {sorted(build_depends - wanted)}, which no build, panel or package line lists")
if wanted - build_depends - build_essential:
    failures.append(f"Build-Depends lacks {sorted(wanted - build_depends - build_essential)}")

# The documentation's apt-get lines.
expected = {
    "Debian packages": packages("build", "panel", "package"),
    "pip": packages("pip"),
    "python3 -m build": packages("pip-build"),
}
for doc in ["README.md", "docs/installing.md"]:
    lines = re.findall(r"apt-get install -y ((?:(?!\.\./)[a-z0-9.+-]+ ?)+)$", (source / doc).read_text(), re.M)
    if not lines:
        failures.append(f"{doc} has no apt-get install line")
    for line in lines:
        named = set(line.split())
        if named not in expected.values():
            failures.append(f"{doc}: 'apt-get install -y {line}' is no purpose's packages in scripts/packages.txt")

building = (source / "docs/building.md").read_text()
for purpose in table:
    if f"`{purpose}`" not in building:
        failures.append(f"docs/building.md does not say what the purpose {purpose} is for")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
