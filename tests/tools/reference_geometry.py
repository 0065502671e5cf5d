#!/usr/bin/python3
"""Outside reference for the scene analysis checks (test tool).

Reads a binary or ASCII PCD (x y z) and prints one JSON object:
  plane THRESH ITER      Open3D segment_plane, every iteration run
  region SEED RADIUS     the connected set around SEED: Open3D DBSCAN with
                         min_points=1 (every point a core point)
  rect                   minimum-area rectangle of the XZ footprint by brute
                         force over directions (numpy)
Exit status 3 when a needed module is missing.
"""
import json
import sys
import time

try:
    import numpy as np
except ImportError:
    sys.exit(3)


def load(path):
    try:
        import open3d as o3d
        pc = o3d.io.read_point_cloud(path)
        return pc, np.asarray(pc.points)
    except ImportError:
        pass
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"DATA binary")
    body = data[data.find(b"\n", at) + 1:]
    pts = np.frombuffer(body[: len(body) // 12 * 12], dtype="<f4").reshape(-1, 3)
    return None, pts.astype(np.float64)


def plane(path, thresh, iters):
    try:
        import open3d as o3d  # noqa: F401
    except ImportError:
        sys.exit(3)
    pc, _ = load(path)
    t0 = time.perf_counter()
    model, inliers = pc.segment_plane(distance_threshold=thresh, ransac_n=3,
                                      num_iterations=iters, probability=1.0)
    dt = time.perf_counter() - t0
    print(json.dumps({"plane": [float(v) for v in model], "inliers": len(inliers),
                      "seconds": dt}))


def region(path, seed, radius):
    try:
        import open3d as o3d  # noqa: F401
    except ImportError:
        sys.exit(3)
    pc, _ = load(path)
    labels = np.asarray(pc.cluster_dbscan(eps=radius, min_points=1))
    members = np.nonzero(labels == labels[seed])[0]
    print(json.dumps({"count": int(members.size), "indices": members.tolist()}))


def rect(path):
    _, pts = load(path)
    xz = pts[:, [0, 2]]

    def extents(deg):
        t = np.radians(deg)
        u = np.stack([np.sin(t), np.cos(t)], axis=-1)  # direction turned from +Z toward +X
        n = np.stack([-u[..., 1], u[..., 0]], axis=-1)
        a = xz @ u.T
        b = xz @ n.T
        return a.min(0), a.max(0), b.min(0), b.max(0)

    best = None
    for lo, hi, step in ((0.0, 180.0, 0.5), (None, None, 0.01), (None, None, 0.0005)):
        if lo is None:
            lo, hi = best - 2 * prev, best + 2 * prev
        degs = np.arange(lo, hi, step)
        amin, amax, bmin, bmax = extents(degs)
        area = (amax - amin) * (bmax - bmin)
        best, prev = float(degs[int(np.argmin(area))]), step
    amin, amax, bmin, bmax = [float(v) for v in extents(np.array([best]))]
    along, across = amax - amin, bmax - bmin
    yaw = best if along >= across else best - 90.0
    while yaw > 90:
        yaw -= 180
    while yaw < -90:
        yaw += 180
    t = np.radians(best)
    u = np.array([np.sin(t), np.cos(t)])
    n = np.array([-u[1], u[0]])
    c = (amin + amax) / 2 * u + (bmin + bmax) / 2 * n
    print(json.dumps({"length": max(along, across), "width": min(along, across), "yaw": yaw,
                      "cx": float(c[0]), "cz": float(c[1])}))


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    mode, path = argv[1], argv[2]
    if mode == "plane":
        plane(path, float(argv[3]), int(argv[4]))
    elif mode == "region":
        region(path, int(argv[3]), float(argv[4]))
    elif mode == "rect":
        rect(path)
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
