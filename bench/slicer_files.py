"""Makes real slicer output for the accuracy benchmark: CuraEngine and Slic3r on small models.

Usage: python bench/slicer_files.py OUTDIR

Installs nothing. It needs Debian's ``cura-engine`` (CuraEngine), the machine
definitions of Debian's ``cura`` package and ``slic3r`` on PATH
(``apt-get install cura-engine cura slic3r``); a slicer that is missing is
skipped with a note. The models (a cube, a cylinder, a vase) are written here
as STL files. Each G-code file lands in OUTDIR with a line in OUTDIR/README.txt
saying how it was made: slicer, machine, flavour, extruders, acceleration and
jerk control, and whether the file states its machine limits in G-code.

The files are for local measurements only and never go into the repository.
"""

from __future__ import annotations

import math
import os
import shutil
import struct
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

CURA_RESOURCES = Path("/usr/share/cura/resources")

Point = tuple[float, float, float]
Triangle = tuple[Point, Point, Point]


def write_stl(path: Path, triangles: list[Triangle]) -> None:
    """Binary STL; normals left at zero (slicers compute them from the winding)."""
    with open(path, "wb") as f:
        f.write(b"\0" * 80 + struct.pack("<I", len(triangles)))
        for triangle in triangles:
            f.write(struct.pack("<3f", 0.0, 0.0, 0.0))
            for point in triangle:
                f.write(struct.pack("<3f", *point))
            f.write(b"\0\0")


def cube(size: float) -> list[Triangle]:
    v = [(x * size, y * size, z * size) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    faces = ((0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3))
    out: list[Triangle] = []
    for a, b, c, d in faces:
        out += [(v[a], v[b], v[c]), (v[a], v[c], v[d])]
    return out


def solid_of_revolution(profile: list[tuple[float, float]], segments: int = 96) -> list[Triangle]:
    """A closed solid from (radius, z) points bottom to top, capped at both ends."""
    out: list[Triangle] = []
    for i in range(segments):
        a0, a1 = 2 * math.pi * i / segments, 2 * math.pi * (i + 1) / segments

        def at(r: float, z: float, a: float) -> Point:
            return (r * math.cos(a), r * math.sin(a), z)

        (rb, zb), (rt, zt) = profile[0], profile[-1]
        out.append(((0.0, 0.0, zb), at(rb, zb, a1), at(rb, zb, a0)))
        out.append(((0.0, 0.0, zt), at(rt, zt, a0), at(rt, zt, a1)))
        for (r0, z0), (r1, z1) in zip(profile, profile[1:], strict=False):
            out.append((at(r0, z0, a0), at(r0, z0, a1), at(r1, z1, a1)))
            out.append((at(r0, z0, a0), at(r1, z1, a1), at(r1, z1, a0)))
    return out


def cylinder(radius: float, height: float) -> list[Triangle]:
    return solid_of_revolution([(radius, 0.0), (radius, height)])


def vase(height: float) -> list[Triangle]:
    """A bulging vase whose radius changes with height."""
    steps = 40
    return solid_of_revolution([(12 + 5 * math.sin(math.pi * k / steps), height * k / steps) for k in range(steps + 1)])


def shifted(triangles: list[Triangle], dx: float, dy: float) -> list[Triangle]:
    return [tuple((x + dx, y + dy, z) for x, y, z in t) for t in triangles]  # type: ignore[misc]


MODELS = {
    "cube": lambda: cube(20),
    "cylinder": lambda: cylinder(10, 20),
    "vase": lambda: vase(40),
    "side": lambda: shifted(cylinder(7, 12), 30, 0),
}


def limit_commands(
    max_feedrate: tuple[float, float, float, float],
    max_acceleration: tuple[float, float, float, float],
    acceleration: float,
    jerk: tuple[float, float, float, float],
) -> str:
    """Start G-code lines that state the machine's limits, as many printers' start codes do."""
    f, a, j = max_feedrate, max_acceleration, jerk
    return (
        f"M201 X{a[0]:g} Y{a[1]:g} Z{a[2]:g} E{a[3]:g} ; max acceleration\n"
        f"M203 X{f[0]:g} Y{f[1]:g} Z{f[2]:g} E{f[3]:g} ; max feed rate\n"
        f"M204 S{acceleration:g} ; acceleration\n"
        f"M205 X{j[0]:g} Y{j[1]:g} Z{j[2]:g} E{j[3]:g} ; jerk\n"
    )


def cura_limit_settings(
    max_feedrate: tuple[float, float, float, float],
    max_acceleration: tuple[float, float, float, float],
    acceleration: float,
    jerk: tuple[float, float, float, float],
) -> dict[str, str]:
    """The same limits as CuraEngine settings, so its estimate uses what the file states."""
    out: dict[str, str] = {"machine_acceleration": f"{acceleration:g}"}
    for axis, f, a in zip("xyze", max_feedrate, max_acceleration, strict=True):
        out[f"machine_max_feedrate_{axis}"] = f"{f:g}"
        out[f"machine_max_acceleration_{axis}"] = f"{a:g}"
    out["machine_max_jerk_xy"] = f"{jerk[0]:g}"
    out["machine_max_jerk_z"] = f"{jerk[2]:g}"
    out["machine_max_jerk_e"] = f"{jerk[3]:g}"
    return out


# (max feed rate XYZE mm/s, max acceleration XYZE mm/s2, acceleration, jerk XYZE mm/s). Every
# acceleration asked for stays below the axes' maximum: where it exceeds it, CuraEngine's estimate
# takes the axis maximum itself while firmware divides it by the axis's share of the move.
ENDER_LIMITS = ((500.0, 500.0, 5.0, 25.0), (2000.0, 2000.0, 100.0, 5000.0), 500.0, (8.0, 8.0, 0.4, 5.0))
PRUSA_LIMITS = ((200.0, 200.0, 12.0, 120.0), (1250.0, 1250.0, 200.0, 5000.0), 1000.0, (8.0, 8.0, 0.4, 4.5))


@dataclass
class CuraJob:
    name: str
    machine: str
    models: list[str]  # one per extruder, in extruder order
    note: str
    settings: dict[str, str] = field(default_factory=dict)
    start_gcode: str | None = None  # replaces the machine's start G-code


@dataclass
class Slic3rJob:
    name: str
    model: str
    note: str
    options: list[str] = field(default_factory=list)


SPEEDS = {"speed_print": "60", "speed_travel": "150", "speed_wall_0": "30", "infill_sparse_density": "20"}
ACCEL_ON = {
    "acceleration_enabled": "true",
    "acceleration_print": "1500",
    "acceleration_travel": "2000",
    "acceleration_wall_0": "1000",
    "jerk_enabled": "true",
    "jerk_print": "12",
    "jerk_travel": "15",
}
ENDER_START = (
    "G28 ; home all axes\n" + limit_commands(*ENDER_LIMITS) + "G92 E0\nG1 Z2.0 F3000\nG1 X0.1 Y20 Z0.3 F5000.0\n"
    "G1 X0.1 Y200.0 Z0.3 F1500.0 E15 ; purge line\nG92 E0\n"
)
PRUSA_START = (
    "M83 ; relative extrusion\n" + limit_commands(*PRUSA_LIMITS) + "G28 W\nG92 E0.0\nG1 Y-3.0 F1000.0\n"
    "G1 X60.0 E9.0 F1000.0 ; intro line\nG92 E0.0\n"
)
RRF_START = (
    "G28 ; home\n"
    "M566 X600 Y600 Z24 E300 ; jerk, mm/min\n"
    "M201 X1200 Y1200 Z100 E3000\n"
    "M203 X12000 Y12000 Z600 E3600 ; mm/min on RepRapFirmware\n"
    "M204 P1000 T1000\nG92 E0\n"
)

CURA_JOBS = [
    CuraJob("cura-ender3-cube", "creality_ender3", ["cube"], "Marlin, defaults, no acceleration control", SPEEDS),
    CuraJob(
        "cura-ender3-cube-limits",
        "creality_ender3",
        ["cube"],
        "Marlin, limits stated by M201/M203/M204/M205 in the start G-code",
        {**SPEEDS, **cura_limit_settings(*ENDER_LIMITS)},
        ENDER_START,
    ),
    CuraJob(
        "cura-ender3-cylinder-accel",
        "creality_ender3",
        ["cylinder"],
        "Marlin, acceleration and jerk control on (M204/M205 per feature), limits in start G-code",
        {**SPEEDS, **ACCEL_ON, **cura_limit_settings(*ENDER_LIMITS)},
        ENDER_START,
    ),
    CuraJob(
        "cura-ender3-vase",
        "creality_ender3",
        ["vase"],
        "Marlin, spiral vase (magic_spiralize), limits in start G-code",
        {**SPEEDS, "magic_spiralize": "true", **cura_limit_settings(*ENDER_LIMITS)},
        ENDER_START,
    ),
    CuraJob(
        "cura-prusa-mk3-cylinder-relative",
        "prusa_i3_mk3",
        ["cylinder"],
        "Marlin, relative E, limits in start G-code",
        {**SPEEDS, "relative_extrusion": "true", **cura_limit_settings(*PRUSA_LIMITS)},
        PRUSA_START,
    ),
    CuraJob(
        "cura-prusa-mk3-cube-accel",
        "prusa_i3_mk3",
        ["cube"],
        "Marlin, acceleration and jerk control on, no machine limits in G-code",
        {**SPEEDS, **ACCEL_ON},
    ),
    CuraJob("cura-um2-cube", "ultimaker2", ["cube"], "UltiGCode (volumetric E), defaults", SPEEDS),
    CuraJob("cura-um2-vase", "ultimaker2", ["vase"], "UltiGCode, spiral vase", {**SPEEDS, "magic_spiralize": "true"}),
    CuraJob("cura-um3-cube", "ultimaker3", ["cube"], "Griffin, one extruder, defaults", SPEEDS),
    CuraJob(
        "cura-um3-dual",
        "ultimaker3",
        ["cube", "side"],
        "Griffin, two extruders, acceleration control",
        {**SPEEDS, **ACCEL_ON},
    ),
    CuraJob(
        "cura-umo-dual",
        "ultimaker_original_dual",
        ["cube", "side"],
        "Marlin, two extruders, defaults",
        SPEEDS,
    ),
    CuraJob(
        "cura-rrf-cube",
        "creality_ender3",
        ["cube"],
        "RepRap (RepRap) flavour, limits stated by M566/M201/M203/M204",
        {
            **SPEEDS,
            "machine_gcode_flavor": "RepRap (RepRap)",
            **cura_limit_settings((200, 200, 10, 60), (1200, 1200, 100, 3000), 1000, (10, 10, 0.4, 5)),
        },
        RRF_START,
    ),
]

SLIC3R_COMMON = ["--temperature", "210", "--bed-temperature", "60", "--filament-diameter", "1.75"]
SLIC3R_ACCEL = [
    "--default-acceleration",
    "1000",
    "--perimeter-acceleration",
    "800",
    "--infill-acceleration",
    "1200",
    "--first-layer-acceleration",
    "500",
]
SLIC3R_JOBS = [
    Slic3rJob("slic3r-cube-absolute", "cube", "absolute E, no accelerations", SLIC3R_COMMON),
    Slic3rJob(
        "slic3r-cylinder-relative",
        "cylinder",
        "relative E (--use-relative-e-distances)",
        [*SLIC3R_COMMON, "--use-relative-e-distances"],
    ),
    Slic3rJob(
        "slic3r-cube-accel",
        "cube",
        "absolute E, accelerations set (M204 per feature)",
        [*SLIC3R_COMMON, *SLIC3R_ACCEL],
    ),
    Slic3rJob(
        "slic3r-vase",
        "vase",
        "spiral vase",
        [*SLIC3R_COMMON, "--spiral-vase", "--perimeters", "1", "--top-solid-layers", "0"],
    ),
    Slic3rJob(
        "slic3r-cube-285",
        "cube",
        "2.85 mm filament, relative E",
        [*SLIC3R_COMMON[:-1], "2.85", "--use-relative-e-distances"],
    ),
]


def run(command: list[str], log: Path, env: dict[str, str] | None = None) -> bool:
    with open(log, "wb") as out:
        done = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, env=env, check=False)
    return done.returncode == 0


def cura_command(job: CuraJob, models: Path, target: Path) -> list[str]:
    command = ["CuraEngine", "slice", "-j", str(CURA_RESOURCES / "definitions" / f"{job.machine}.def.json")]
    settings = dict(job.settings)
    if job.start_gcode is not None:
        settings["machine_start_gcode"] = job.start_gcode
    for key, value in settings.items():
        command += ["-s", f"{key}={value}"]
    for extruder, model in enumerate(job.models):
        command += [f"-e{extruder}", "-l", str(models / f"{model}.stl")]
    return command + ["-o", str(target)]


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    out = Path(argv[0])
    out.mkdir(parents=True, exist_ok=True)
    models = out / "models"
    models.mkdir(exist_ok=True)
    for name, make in MODELS.items():
        write_stl(models / f"{name}.stl", make())
    logs = out / "logs"
    logs.mkdir(exist_ok=True)

    readme = ["Slicer output made by bench/slicer_files.py; one line per file: name, slicer, machine, how.", ""]
    if shutil.which("CuraEngine") and (CURA_RESOURCES / "definitions").is_dir():
        env = dict(os.environ)
        env["CURA_ENGINE_SEARCH_PATH"] = f"{CURA_RESOURCES / 'definitions'}:{CURA_RESOURCES / 'extruders'}"
        for job in CURA_JOBS:
            target = out / f"{job.name}.gcode"
            ok = run(cura_command(job, models, target), logs / f"{job.name}.log", env)
            state = "" if ok else " (FAILED, see logs/)"
            readme.append(f"{target.name}: CuraEngine, {job.machine}, {len(job.models)} extruder(s), {job.note}{state}")
    else:
        readme.append("CuraEngine or the cura definitions are missing: no Cura files")
    if shutil.which("slic3r"):
        for s3 in SLIC3R_JOBS:
            target = out / f"{s3.name}.gcode"
            command = ["slic3r", *s3.options, "-o", str(target), str(models / f"{s3.model}.stl")]
            ok = run(command, logs / f"{s3.name}.log")
            state = "" if ok else " (FAILED, see logs/)"
            readme.append(f"{target.name}: Slic3r, {s3.model}, {s3.note}{state}")
    else:
        readme.append("slic3r is missing: no Slic3r files")
    readme += [
        "",
        "Cura files end with ';TIME_ELAPSED:' (the slicer's own time). CuraEngine's command line writes",
        "placeholders for what only the Cura application fills in: ';TIME:6666', ';Filament used: 0m',",
        "';MATERIAL:6666' (UltiGCode), the ';MIN*'/';MAX*' bounds (+-2.14748e+06) and Griffin's",
        "';PRINT.SIZE.MAX.*:0.01'; it writes no ';SETTING_3' dump and no Griffin PRINT.TIME or",
        "MATERIAL.VOLUME_USED. Slic3r writes '; filament used = <mm>mm (<cm3>cm3)' but no time.",
        "Files named '-limits', '-accel' (Ender-3), '-relative' (Prusa) and '-rrf' state the machine",
        "limits in their start G-code; the CuraEngine run is given the same limits, so its estimate",
        "uses what the file states. bench/slicer_accuracy.py measures the analyser against them.",
    ]
    (out / "README.txt").write_text("\n".join(readme) + "\n")
    print("\n".join(readme))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
