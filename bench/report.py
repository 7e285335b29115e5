"""The benchmark's report: one row per figure (ours, the peer, their ratio,
the target and whether it is met), notes on what was not measured, the
timings of each section, and the report printed or written as Markdown."""

import json

import harness


class Report:
    """The figures of the run: one row per figure, plus notes on what was not measured."""

    def __init__(self):
        self.rows = []
        self.notes = []
        self.timings = {}
        self.extra = []  # (title, command, output) of benchmarks run as they are

    def row(self, figure, ours_value, peer_value, ratio, target, met, command=""):
        self.rows.append(
            {
                "figure": figure,
                "ours": ours_value,
                "peer": peer_value,
                "ratio": ratio,
                "target": target,
                "met": met,
                "command": command,
            }
        )
        ratio_text = f"{ratio:.2f}" if isinstance(ratio, float) else str(ratio)
        print(f"  -> {figure}: {ratio_text} (target {target}) {harness.verdict(met)}", flush=True)

    def note(self, text):
        self.notes.append(text)
        print(f"  note: {text}", flush=True)

    def keep(self, section, timings):
        self.timings[section] = {name: t.summary() for name, t in timings.items()}


def rate(size, timing):
    return f"{size / timing.best / 1e6:.0f} MB/s ±{harness.fmt_spread(timing)}"


def print_report(report, info, args):
    print()
    print(f"== figures (best of {args.repeat}; machine: {json.dumps(info)})")
    for row in report.rows:
        ratio = f"{row['ratio']:.2f}" if isinstance(row["ratio"], float) else row["ratio"]
        print(f"  {row['figure']}")
        print(
            f"      ours {row['ours']} | peer {row['peer']} | ratio {ratio} | target {row['target']} | "
            f"{harness.verdict(row['met'])}"
        )
    for note in report.notes:
        print(f"  note: {note}")


def markdown(report, info, args, command):
    lines = [
        f"Command: `{command}`",
        "",
        f"Machine: {info.get('cpu_model', '?')}; os.cpu_count() {info['cpu_count']}, usable (sched_getaffinity) "
        f"{info['affinity']}; load average at start {info.get('loadavg_start')}, at end {info.get('loadavg')}; "
        f"best of {args.repeat}, spread = (slowest - fastest) / fastest.",
        f"Peers: {', '.join(f'{k} {v}' for k, v in info['peers'].items())}.",
        "",
        "| figure | ours | peer | ratio | target | met? |",
        "|---|---|---|---|---|---|",
    ]
    for row in report.rows:
        ratio = f"{row['ratio']:.2f}" if isinstance(row["ratio"], float) else row["ratio"]
        lines.append(
            f"| {row['figure']} | {row['ours']} | {row['peer']} | {ratio} | {row['target']} | "
            f"{harness.verdict(row['met'])} |"
        )
    for title, command, output in report.extra:
        lines += ["", f"{title}: `{command}`", "", "```", output.rstrip(), "```"]
    if report.notes:
        lines += ["", "Notes:"] + [f"- {n}" for n in report.notes]
    return "\n".join(lines) + "\n"
