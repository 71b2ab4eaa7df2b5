"""The main job from Python: an MDF file becomes a signal database, its
channel list and statistics are written as JSON, the database is read
step by step, printing the first records, and exported back to an MF4 file
through the C function ExportToMdf (ctypes on the main module's library).

    /usr/bin/python3 tools/demo.py <module dir> <mdf file> <output dir> [records]
"""

import ctypes
import json
import os
import sys


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__.strip())
        return 64
    module_dir, mdf, out_dir = sys.argv[1:4]
    records = int(sys.argv[4]) if len(sys.argv) == 5 else 10
    sys.path.insert(0, module_dir)
    import _TandrelInterface as tlb  # noqa: E402 (found through module_dir)

    os.makedirs(out_dir, exist_ok=True)
    stem = os.path.splitext(os.path.basename(mdf))[0]
    db = os.path.join(out_dir, stem + ".db")
    channels = os.path.join(out_dir, stem + "_channels.json")
    statistics = os.path.join(out_dir, stem + "_statistics.json")

    if tlb.CreateDatabase(mdf, db) != 1:
        print(f"conversion of {mdf} failed")
        return 1
    print(f"signal database: {db}")
    if tlb.GetChannels(mdf, channels) != 1 or tlb.GetChannelStatistics(mdf, statistics) != 1:
        print(f"channel list of {mdf} failed")
        return 1
    print(f"channel list:    {channels}")
    print(f"statistics:      {statistics}")
    with open(statistics, encoding="utf-8", errors="replace") as f:
        for c in json.load(f)["Channels"]:
            if "min" in c:
                print(f"  {c['name']:<24} {c['message_name']:<16} {c['num_records']:>8} records"
                      f"  min {c['min']:.6g}  max {c['max']:.6g}  {c.get('unit', '')}")
            else:
                print(f"  {c['name']:<24} {c['message_name']:<16} {c['num_records']:>8} records")

    # The channel list is itself a channel script for OpenDataFile.
    start, values, stamps = tlb.OpenDataFile(db, channels)
    if len(values) == 0:
        print("the database could not be opened for reading")
        return 1
    with open(channels, encoding="utf-8", errors="replace") as f:
        names = [c["name"] for c in json.load(f)["Channels"]]
    shown = min(len(names), 8)
    print(f"measurement starts at {start:.6f} s after 2007-01-01 00:00:00 UTC")
    if shown < len(names):
        print(f"(the first {shown} of {len(names)} channels are shown)")
    print("time (s)    " + "".join(f"{n[:14]:>15}" for n in names[:shown]))
    t = start
    for _ in range(records):
        print(f"{t - start:<12.6f}" + "".join(f"{v:15.6g}" for v in values[:shown]))
        t = tlb.GetNextRecord(values)
        if t == sys.float_info.max:
            break
    tlb.CloseDataFile(values)

    # The export is C-only: called through ctypes on the module's library.
    exported = os.path.join(out_dir, stem + "_export.mf4")
    lib = ctypes.CDLL(tlb.__file__)
    lib.ExportToMdf.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.ExportToMdf.restype = ctypes.c_int
    if lib.ExportToMdf(os.fsencode(db), os.fsencode(exported)) != 1:
        print(f"export of {db} failed")
        return 1
    print(f"exported back:   {exported}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
