"""The whole program watching a live camera: the emulated V4L2 device of
tests/fake_camera.c (LD_PRELOAD) at 30 frames a second, quiet (nothing
moves) and busy (a detection every pair), each detection mailed to a local
sink. For each: CPU time per second of watching, from a quarter of the run
to nine tenths (start-up left out), without the emulated camera's own
thread (a real camera's driver fills its buffers outside the program); the
program's threads; its peak resident memory, and what that memory is, read
from /proc/PID/smaps halfway through the run.
Run in a private network namespace (the sink takes port 25 there).
Usage: bench_camera.py FAKE_CAMERA SECONDS SIZE=CCTV... BASE_DIR
(each CCTV is a build with camera 0 that asks for SIZE, e.g. 640x480)
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_sink import MailSink  # noqa: E402


def own_tasks(pid):
    """The program's own threads, the emulated camera's left out."""
    tasks = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
            if f.read().strip() != "fake-camera":
                tasks.append(task)
    return tasks


def cpu_seconds(pid):
    """CPU time so far of the program's own threads (the scheduler's count,
    in ns)."""
    total = 0
    for task in own_tasks(pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total / 1e9


def memory(pid):
    """Resident memory in MB by kind of mapping."""
    kinds = {"shared libraries": 0, "camera buffers": 0, "heap and other anonymous": 0,
             "stacks": 0, "other files": 0}
    kind = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            words = line.split()
            if "-" in words[0] and len(words[0]) > 10:
                name = words[5] if len(words) > 5 else ""
                if ".so" in name:
                    kind = "shared libraries"
                elif "fake-camera" in name:
                    kind = "camera buffers"
                elif name == "[stack]":
                    kind = "stacks"
                elif name.startswith("/"):
                    kind = "other files"
                else:
                    kind = "heap and other anonymous"
            elif words[0] == "Rss:":
                kinds[kind] += int(words[1]) / 1024
    return kinds


def run(cctv, fake_camera, seconds, scene, base_dir):
    """One run under a child of its own, whose figures for its children are
    then cctv's alone; prints its line."""
    shutil.rmtree(base_dir, ignore_errors=True)
    os.makedirs(base_dir)
    with tempfile.TemporaryDirectory() as work:
        sink = MailSink(os.path.join(work, "mail"))
        child = os.fork()
        if child == 0:
            env = dict(os.environ, LD_PRELOAD=fake_camera, FAKE_CAMERA_SCENE=scene)
            process = subprocess.Popen([cctv], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=env)
            start = time.monotonic()
            time.sleep(seconds / 4)
            first = cpu_seconds(process.pid)
            time.sleep(seconds / 4)
            count, kinds = len(own_tasks(process.pid)), memory(process.pid)
            time.sleep(seconds * 0.4)
            cpu = cpu_seconds(process.pid) - first
            window = time.monotonic() - start - seconds / 4
            # A lost camera no longer ends the alarm: the run is stopped.
            process.terminate()
            status = process.wait(timeout=30)
            usage = resource.getrusage(resource.RUSAGE_CHILDREN)
            detections = sum(len([f for f in files if f.endswith(".jpg")])
                             for _, _, files in os.walk(base_dir))
            print("%-6s %6.1f ms/s %8d %9d %10.1f MB  %s%s"
                  % (scene, cpu / window * 1000, count, detections, usage.ru_maxrss / 1024,
                     ", ".join("%s %.1f" % kv for kv in kinds.items()),
                     "" if status == 0 else " (status %d)" % status), flush=True)
            os._exit(0)
        os.waitpid(child, 0)
        sink.close()


def main():
    fake_camera, seconds, base_dir = sys.argv[1], float(sys.argv[2]), sys.argv[-1]
    print("%-9s %-6s %11s %8s %9s %13s  %s" % ("frames", "scene", "CPU", "threads", "detections",
                                             "peak RSS", "resident MB by kind, halfway"))
    for build in sys.argv[3:-1]:
        size, cctv = build.split("=", 1)
        for scene in ("quiet", "busy"):
            print("%-9s " % size, end="", flush=True)
            run(cctv, fake_camera, seconds, scene, base_dir)


if __name__ == "__main__":
    main()
