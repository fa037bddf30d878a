"""The whole program watching a live camera: the emulated V4L2 device of
tests/fake_camera.c (LD_PRELOAD) at 30 frames a second, giving YUYV or
Motion-JPEG (one format each run, in sizes up to 1920x1080), quiet (nothing
moves) and busy (a detection every pair from 2 s on: the picture is still
before, so that it counts as settled at once and every build judges the same
pairs), each detection mailed to a local sink. For each: CPU time per second of
watching, from a quarter of the run to nine tenths (start-up left out), without
the emulated camera's own thread (a real camera's driver fills its buffers
outside the program); the program's threads; its peak resident memory, and what
that memory is, read from /proc/PID/smaps halfway through the run. Builds of
the same size run one after the other for each case and repeat, so that they
meet the same machine; a table of the mean CPU of each ends the output.
Run in a private network namespace (the sink takes port 25 there).
Usage: bench_camera.py FAKE_CAMERA SECONDS REPEATS NAME:SIZE=CCTV... BASE_DIR
(each CCTV is a build with camera 0 that asks for SIZE, e.g. 640x480; NAME
tells builds apart, e.g. 1.0.0 and new)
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


def run(cctv, fake_camera, seconds, scene, formats, base_dir):
    """One run under a child of its own, whose figures for its children are
    then cctv's alone; prints its line and returns the CPU in ms/s."""
    shutil.rmtree(base_dir, ignore_errors=True)
    os.makedirs(base_dir)
    with tempfile.TemporaryDirectory() as work:
        sink = MailSink(os.path.join(work, "mail"))
        child = os.fork()
        if child == 0:
            env = dict(os.environ, LD_PRELOAD=fake_camera, FAKE_CAMERA_SCENE=scene,
                       FAKE_CAMERA_BUSY_FROM="2", FAKE_CAMERA_FORMATS=formats)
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
            with open(os.path.join(work, "cpu"), "w") as f:
                f.write(str(cpu / window * 1000))
            os._exit(0)
        os.waitpid(child, 0)
        sink.close()
        with open(os.path.join(work, "cpu")) as f:
            return float(f.read())


def main():
    fake_camera, seconds, repeats = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    base_dir = sys.argv[-1]
    builds = []
    for build in sys.argv[4:-1]:
        label, cctv = build.split("=", 1)
        name, size = label.split(":")
        builds.append((name, size, cctv))
    print("%-8s %-9s %-5s %-6s %11s %8s %9s %13s  %s"
          % ("build", "frames", "camera", "scene", "CPU", "threads", "detections", "peak RSS",
             "resident MB by kind, halfway"))
    cpu = {}
    sizes = list(dict.fromkeys(size for _, size, _ in builds))
    for size in sizes:
        for camera in ("YUYV", "MJPG"):
            for scene in ("quiet", "busy"):
                for _ in range(repeats):
                    for name, build_size, cctv in builds:
                        if build_size != size:
                            continue
                        print("%-8s %-9s %-6s " % (name, size, camera), end="", flush=True)
                        cpu.setdefault((size, camera, scene, name), []).append(
                            run(cctv, fake_camera, seconds, scene, camera + ":1920x1080",
                                base_dir))
    names = list(dict.fromkeys(name for name, _, _ in builds))
    print("\nMean CPU of each build, ms per second of watching (%d runs of %g s)\n"
          % (repeats, seconds))
    print("| frames | camera | scene | " + " | ".join(names) + " |")
    print("|---|---|---|" + "---|" * len(names))
    for (size, camera, scene) in dict.fromkeys(k[:3] for k in cpu):
        print("| %s | %s | %s | " % (size, camera, scene) + " | ".join(
            "%.2f" % (sum(cpu[size, camera, scene, n]) / len(cpu[size, camera, scene, n]))
            if (size, camera, scene, n) in cpu else "" for n in names) + " |")


if __name__ == "__main__":
    main()
