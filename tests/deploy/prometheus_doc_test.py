#!/usr/bin/env python3
"""The Prometheus configuration and alert rules of docs/deploy.md, taken from
the document as written: promtool checks both, then runs the two alerts on
series where each must fire and where it must not.

usage: prometheus_doc_test.py SOURCE_DIR BUILD_DIR
"""
import pathlib
import re
import subprocess
import sys
import tempfile

import yaml


def blocks(doc):
    """The YAML blocks that follow a line naming their file under /etc/prometheus."""
    found = dict(re.findall(r"`/etc/prometheus/([^`]+)`:\n\n```yaml\n(.*?)```", doc, re.S))
    for name in ("prometheus.yml", "veyrun-alerts.yml"):
        if name not in found:
            sys.exit(f"docs/deploy.md has no ```yaml block for /etc/prometheus/{name}")
    return found


def unpacked_promtool(source, build):
    """promtool from the Prometheus package, unpacked into the build tree (it brings a service)."""
    run = subprocess.run([str(source / "scripts/unpacked-clients.sh"), str(build / "client-packages")],
                         capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        sys.exit(f"could not fetch the unpacked clients:\n{run.stderr}")
    return str(pathlib.Path(run.stdout.splitlines()[0]) / "usr/bin/promtool")


def promtool(promtool_path, *args, cwd):
    run = subprocess.run([promtool_path, *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        sys.exit(f"promtool {' '.join(args)} failed:\n{run.stdout}{run.stderr}")
    return run.stdout


def series(name, labels, values):
    text = ",".join(f'{k}="{v}"' for k, v in labels.items())
    return {"series": f"{name}{{{text}}}", "values": values}


# Each alert fires where it must and nowhere else; 1m steps. Upstreams: a's are
# both down from minute 1, b keeps one up. Binds a minute: a fails 40 of 100,
# b 10 of 100; c fails all of 100 and has no success counter at all (it appears
# at the first success); d fails all but makes only 3.
def rule_tests():
    rising = lambda per_minute: f"0+{per_minute}x30"
    return {
        "rule_files": ["alerts.yml"],
        "evaluation_interval": "1m",
        "tests": [{
            "interval": "1m",
            "input_series": [
                series("veyrun_upstream_up", {"instance": "a", "server": "ldap://u1:389"}, "1 0x10"),
                series("veyrun_upstream_up", {"instance": "a", "server": "ldap://u2:389"}, "0x10"),
                series("veyrun_upstream_up", {"instance": "b", "server": "ldap://u1:389"}, "0x10"),
                series("veyrun_upstream_up", {"instance": "b", "server": "ldap://u2:389"}, "1x10"),
                series("veyrun_bind_requests_total", {"instance": "a", "side": "frontend"}, rising(100)),
                series("veyrun_bind_results_total", {"instance": "a", "side": "frontend", "result": "success"},
                       rising(60)),
                series("veyrun_bind_requests_total", {"instance": "b", "side": "frontend"}, rising(100)),
                series("veyrun_bind_results_total", {"instance": "b", "side": "frontend", "result": "success"},
                       rising(90)),
                series("veyrun_bind_requests_total", {"instance": "c", "side": "frontend"}, rising(100)),
                series("veyrun_bind_requests_total", {"instance": "d", "side": "frontend"}, rising(3)),
                series("veyrun_bind_results_total", {"instance": "d", "side": "frontend", "result": "success"},
                       "0x30"),
            ],
            "alert_rule_test": [
                {"eval_time": "2m", "alertname": "VeyrunNoUpstreamUp", "exp_alerts": []},
                {"eval_time": "4m", "alertname": "VeyrunNoUpstreamUp",
                 "exp_alerts": [{"exp_labels": {"instance": "a", "severity": "critical"}}]},
                {"eval_time": "10m", "alertname": "VeyrunBindFailureRate", "exp_alerts": []},
                {"eval_time": "20m", "alertname": "VeyrunBindFailureRate",
                 "exp_alerts": [{"exp_labels": {"instance": "a", "severity": "warning"}},
                                {"exp_labels": {"instance": "c", "severity": "warning"}}]},
            ],
        }],
    }


def main():
    source, build = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    promtool_path = unpacked_promtool(source, build)
    found = blocks((source / "docs/deploy.md").read_text())
    with tempfile.TemporaryDirectory() as tmp:
        here = pathlib.Path(tmp)
        # The token file must exist for the check; the document's path is the host's.
        (here / "veyrun.token").write_text("t0ken\n")
        for name, text in found.items():
            (here / name).write_text(text.replace("/etc/prometheus/", f"{tmp}/"))
        promtool(promtool_path, "check", "config", "prometheus.yml", cwd=tmp)
        out = promtool(promtool_path, "check", "rules", "veyrun-alerts.yml", cwd=tmp)
        if "2 rules found" not in out:
            sys.exit(f"expected the two alert rules:\n{out}")
        # The annotations are prose for people: the unit test compares labels only.
        rules = yaml.safe_load(found["veyrun-alerts.yml"])
        for group in rules["groups"]:
            for rule in group["rules"]:
                rule.pop("annotations", None)
        (here / "alerts.yml").write_text(yaml.safe_dump(rules))
        (here / "tests.yml").write_text(yaml.safe_dump(rule_tests()))
        promtool(promtool_path, "test", "rules", "tests.yml", cwd=tmp)
    print("ok")


if __name__ == "__main__":
    main()
