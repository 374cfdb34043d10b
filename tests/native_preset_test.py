#!/usr/bin/env python3
"""native_preset_test.py SOURCE BUILD [CMAKE]: the windows-native preset's settings, with the runner's
MinGW-w64 programs replaced by this machine's cross ones, configure the project and link a test
program that needs no DLL but the system's. On the runner another libstdc++-6.dll comes first on
PATH, and a test program that loads it fails before it lists its tests."""
import json
import pathlib
import shutil
import subprocess
import sys

source, build = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
cmake = sys.argv[3] if len(sys.argv) > 3 else "cmake"
presets = {p["name"]: p for p in json.loads((source / "CMakePresets.json").read_text())["configurePresets"]}


def settings(name):
    preset = presets[name]
    out = {}
    parents = preset.get("inherits", [])
    for parent in [parents] if isinstance(parents, str) else parents:
        out.update(settings(parent))
    out.update(preset.get("cacheVariables", {}))
    return out


cache = settings("windows-native")
cross = {"gcc": "x86_64-w64-mingw32-gcc-posix", "g++": "x86_64-w64-mingw32-g++-posix",
         "windres": "x86_64-w64-mingw32-windres"}
failures = []
for variable, why in [("CMAKE_C_COMPILER", "GoogleTest's project enables C"),
                      ("CMAKE_CXX_COMPILER", "the runner has more than one C++ compiler"),
                      ("CMAKE_RC_COMPILER", "the launcher has resources")]:
    if cache.get(variable) not in cross:
        failures.append(f"windows-native names {cache.get(variable)!r} as {variable}, not the MinGW's: {why}")
if failures:
    sys.exit("\n".join(failures))

args = [cmake, "-S", str(source), "-B", str(build), "-DCMAKE_SYSTEM_NAME=Windows",
        "-DCMAKE_SYSTEM_PROCESSOR=x86_64", "-DQUENMARK_GTEST_SOURCE=/usr/src/googletest"]
if shutil.which("ninja"):
    args += ["-G", "Ninja"]
for variable, value in cache.items():
    args.append(f"-D{variable}={cross.get(value, value) if variable.endswith('_COMPILER') else value}")
shutil.rmtree(build, ignore_errors=True)
for command in (args, [cmake, "--build", str(build), "--target", "browser_standin"]):
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{run.stdout[-3000:]}{run.stderr[-3000:]}")

program = next(build.rglob("browser_standin.exe"))
dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(program)], capture_output=True,
                      text=True, check=True).stdout
system = {"kernel32.dll", "user32.dll", "shell32.dll", "advapi32.dll", "msvcrt.dll", "ws2_32.dll",
          "gdi32.dll", "shlwapi.dll", "ole32.dll"}
imported = [line.split(":", 1)[1].strip() for line in dump.splitlines() if "DLL Name:" in line]
others = [d for d in imported if d.lower() not in system and not d.lower().startswith("api-ms-")]
if others:
    sys.exit(f"a test program built with the windows-native settings loads {', '.join(others)}")
shutil.rmtree(build, ignore_errors=True)
