#!/usr/bin/python3
"""The deployment files in deploy/ as a host would run them.

systemd: `systemd-analyze verify` on the unit (skipped where systemd-analyze
is missing), then its ExecStart run here with the example environment file's
keys pointed at a pipe that plays the camera: the run writes into a new
directory under SORVEL_OUT, and SIGTERM ends it with exit code 143 and every
output complete. Kubernetes: the manifest parsed as YAML (no schema); the
Deployment's and the Job's command run here with the ConfigMap's
environment: the Deployment's like the unit's, the Job's to its end (exit
0), and the exit codes its failure policy names are the tool's (2 for
usage, 1 for an input that cannot be read).
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

from streams import Failure, check, run, run_any, case_arguments

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(REPO, "deploy")
SAMPLE = os.path.join(REPO, "samples", "sample.264")
CASES = ["systemd", "deployment", "job"]
LIMIT = 60


def wait_for(what, cond, limit=LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise Failure("TIMED OUT after %d s waiting for %s" % (limit, what))


def read_env(path):
    env = {}
    for line in open(path):
        line = line.strip()
        if line and not line.startswith("#"):
            k, v = line.split("=", 1)
            env[k] = v
    return env


def exec_start(unit):
    """The unit's ExecStart as argv, its specifiers resolved for instance cam1."""
    for line in open(unit):
        if line.startswith("ExecStart="):
            cmd = line[len("ExecStart="):].strip()
            break
    else:
        raise Failure("no ExecStart in " + unit)
    # The one quoted argument systemd passes to /bin/sh -c.
    prog, flag, script = cmd.split(" ", 2)
    check(script.startswith("'") and script.endswith("'"), "ExecStart's script is not one quoted word")
    return [prog, flag, script[1:-1].replace("%i", "cam1").replace("%%", "%")]


def live_run(argv, env, work, out_root):
    """Runs argv on a pipe that gives the sample's first frames and stays
    open; once outputs are flowing, SIGTERM. Returns the run's directory."""
    fifo = os.path.join(work, "camera.264")
    os.mkfifo(fifo)
    env = dict(env, SORVEL_INPUT=fifo)
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    data = open(SAMPLE, "rb").read()
    writer = {}

    def feed():
        with open(fifo, "wb") as f:
            writer["f"] = f
            f.write(data[:len(data) * 3 // 4])
            f.flush()
            wait_for("the end of the run", lambda: p.poll() is not None)
    t = threading.Thread(target=feed, daemon=True)
    t.start()
    try:
        def lines():
            found = glob.glob(os.path.join(out_root, "*", "desc.jsonl"))
            return found and open(found[0]).read().count("\n") >= 3
        wait_for("descriptions from the live run", lines)
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=LIMIT)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    t.join(LIMIT)
    check(p.returncode == 143, "SIGTERM: exit code %d, want 143\n%s" % (p.returncode, err.decode(errors="replace")))
    dirs = glob.glob(os.path.join(out_root, "*"))
    check(len(dirs) == 1, "one run, one directory: %s" % dirs)
    d = dirs[0]
    check(sorted(os.listdir(d)) == ["desc.jsonl", "embedded.264", "main.264"], "outputs: %s" % os.listdir(d))
    desc = open(os.path.join(d, "desc.jsonl")).read()
    check(desc.endswith("\n"), "desc.jsonl ends inside a line")
    frames = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                  "stream=nb_read_frames", "-of", "csv=p=0", os.path.join(d, "main.264")]).stdout.split()
    check(frames and int(frames[0]) == desc.count("\n"),
          "main decodes to %s frames, %d descriptions" % (frames, desc.count("\n")))
    return d


def systemd_case(sorvel, work):
    unit = os.path.join(DEPLOY, "systemd", "sorvel@.service")
    if shutil.which("systemd-analyze"):
        inst = os.path.join(work, "units")
        os.makedirs(inst)
        shutil.copy(unit, os.path.join(inst, "sorvel@cam1.service"))
        p = run_any(["systemd-analyze", "verify", os.path.join(inst, "sorvel@cam1.service")])
        said = (p.stdout + p.stderr).decode(errors="replace").strip()
        check(p.returncode == 0 and not said, "systemd-analyze verify:\n" + said)
    else:
        print("skipped the unit's verification: systemd-analyze is not installed")
    env = read_env(os.path.join(DEPLOY, "systemd", "camera.env"))
    check(env.get("SORVEL_MODE") == "split", "the example environment file records (SORVEL_MODE=split)")
    out_root = os.path.join(work, "var", "cam1")
    env.update(SORVEL=sorvel, SORVEL_OUT=out_root, SORVEL_OPTIONS="--input-timeout 10")
    live_run(exec_start(unit), dict(os.environ, **env), work, out_root)


def manifest():
    import yaml
    docs = [d for d in yaml.safe_load_all(open(os.path.join(DEPLOY, "kubernetes", "sorvel-camera.yaml"))) if d]
    return {d["kind"]: d for d in docs}


def pod_command(kind, docs, data_dir):
    pod = docs[kind]["spec"]["template"]["spec"]
    c = pod["containers"][0]
    check(c["envFrom"][0]["configMapRef"]["name"] == docs["ConfigMap"]["metadata"]["name"],
          kind + " takes its environment from the ConfigMap")
    argv = c["command"] + [a.replace("/data/", data_dir + "/") for a in c["args"]]
    return pod, c, argv


def tool_env(sorvel, docs, **more):
    env = dict(os.environ, **docs["ConfigMap"]["data"])
    env["PATH"] = os.path.dirname(sorvel) + os.pathsep + env.get("PATH", "")
    env.update(more)
    return env


def deployment_case(sorvel, work):
    docs = manifest()
    check(set(docs) == {"ConfigMap", "Deployment", "Job"}, "kinds: %s" % sorted(docs))
    data = os.path.join(work, "data")
    os.makedirs(data)
    pod, _, argv = pod_command("Deployment", docs, data)
    check(pod["restartPolicy"] == "Always", "the Deployment restarts its pod")
    check(pod["terminationGracePeriodSeconds"] >= 10, "time for SIGTERM to finish the outputs")
    live_run(argv, tool_env(sorvel, docs, SORVEL_OPTIONS="--input-timeout 10"), work, data)


def job_case(sorvel, work):
    docs = manifest()
    job = docs["Job"]["spec"]
    rules = {r["action"]: r["onExitCodes"]["values"] for r in job["podFailurePolicy"]["rules"] if "onExitCodes" in r}
    check(job["template"]["spec"]["restartPolicy"] == "Never", "a Job's pod with a failure policy never restarts")
    data = os.path.join(work, "data")
    os.makedirs(data)
    _, _, argv = pod_command("Job", docs, data)
    p = run_any(argv, env=tool_env(sorvel, docs, SORVEL_INPUT=SAMPLE, SORVEL_OPTIONS=""))
    check(p.returncode == 0, "the Job on a file: exit code %d\n%s" % (p.returncode, p.stderr.decode(errors="replace")))
    d = glob.glob(os.path.join(data, "clip-*"))
    check(len(d) == 1 and open(os.path.join(d[0], "desc.jsonl")).read().count("\n") == 48,
          "the clip holds the sample's 48 descriptions: %s" % d)
    # The codes the policy names are the tool's.
    usage = run_any(argv, env=tool_env(sorvel, docs, SORVEL_INPUT=SAMPLE, SORVEL_OPTIONS="--no-such-option"))
    check(usage.returncode == 2 and usage.returncode in rules["FailJob"], "usage: exit %d" % usage.returncode)
    gone = run_any(argv, env=tool_env(sorvel, docs, SORVEL_INPUT=os.path.join(work, "missing.264"),
                                      SORVEL_OPTIONS=""))
    check(gone.returncode == 1 and gone.returncode in rules["Count"], "a missing input: exit %d" % gone.returncode)


def main():
    a, work = case_arguments(CASES)
    if work is None:
        return 0
    if a.case != "systemd":
        try:
            import yaml  # noqa: F401
        except ImportError:
            print("skipped: PyYAML is not installed (python3-yaml)")
            return 0
    {"systemd": systemd_case, "deployment": deployment_case, "job": job_case}[a.case](a.sorvel, work)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
