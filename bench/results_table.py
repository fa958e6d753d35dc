#!/usr/bin/env python3
"""Turns the JSON of a dehaze_bench run into the Markdown tables of README.md.

  build/bench/dehaze_bench --benchmark_out=results.json --benchmark_out_format=json
  bench/results_table.py results.json

With repetitions, the median of each case is used, and the best (fastest)
repetition of the whole run is shown beside it: on a shared machine the
best repetitions are the ones least disturbed by other work.
"""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    times = {}
    best = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "iteration":
            name = b.get("run_name", b["name"]).replace("/iterations:1", "")
            scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
            best[name] = min(best.get(name, float("inf")), b["real_time"] * scale)
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).replace("/iterations:1", "")
        if b.get("run_type") == "iteration" and name in times and "aggregate" in times[name]:
            continue
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
        entry = {"ms": b["real_time"] * scale, "items": b.get("items_per_second")}
        if b.get("run_type") == "aggregate":
            entry["aggregate"] = True
        times[name] = entry
    return data["context"], times, best


def main():
    context, t, best = load(sys.argv[1])
    sizes = ["0.5MP", "12MP"]
    stages = ["min_channel+airlight"] + [f"median_filter/w{w}" for w in (5, 25, 81, 161)] + [
        "veil", "gaussian_recursive(reduced)", "filter", "joint_filter",
        "transmission_from_veil", "recover_radiance", "restore_from_veil", "run_haze_removal",
        "run_haze_removal(fresh memory)"]

    def cell(name):
        return t.get(name, {}).get("ms")

    print("| stage | " + " | ".join(
        f"{s} fast ms | {s} reference ms | {s} speed-up" for s in sizes) + " |")
    print("|---|" + "---:|" * (3 * len(sizes)))
    for stage in stages:
        row = [stage]
        for s in sizes:
            fast = cell(f"{stage}/{s}/fast") or cell(f"{stage}/{s}")
            ref = cell(f"{stage}/{s}/reference")
            row += [f"{fast:.3g}" if fast else "-", f"{ref:.4g}" if ref else "-",
                    f"{ref / fast:.1f}x" if fast and ref else "-"]
        print("| " + " | ".join(row) + " |")

    print()
    cv = cell("cv::medianBlur/w25/0.5MP")
    ours = cell("median_filter/w25/0.5MP/fast")
    if cv and ours:
        print(f"median w25 at 0.5 MP: median_filter {ours:.3g} ms, cv::medianBlur {cv:.3g} ms "
              f"(ratio {ours / cv:.2f})")
    for s in sizes:
        for path in ("fast", "reference"):
            per = [t.get(f"median_filter/w{w}/{s}/{path}", {}).get("items") for w in (5, 25, 81, 161)]
            if all(per):
                print(f"median {s} {path} ns/pixel at w5/25/81/161: " +
                      " / ".join(f"{1e9 / p:.0f}" for p in per))
    for run in ("run_haze_removal", "run_haze_removal(fresh memory)"):
        for s in sizes:
            fast = best.get(f"{run}/{s}/fast")
            ref = best.get(f"{run}/{s}/reference")
            if fast and ref:
                print(f"{run} {s}, best repetitions: fast {fast:.4g} ms, reference "
                      f"{ref:.5g} ms, {ref / fast:.1f}x")
        for path in ("fast", "reference"):
            per = [t.get(f"{run}/{s}/{path}", {}).get("items") for s in sizes]
            if all(per):
                print(f"{run} {path} ns/pixel 0.5MP / 12MP: "
                      f"{1e9 / per[0]:.0f} / {1e9 / per[1]:.0f} "
                      f"({per[0] / per[1]:.2f}x)")


if __name__ == "__main__":
    main()
