#!/usr/bin/python3
"""Builds reference message bodies with the python flatbuffers builder, naming
every field by its slot number as the protocol tables list it, and writes them
as C arrays to reference_frames.inc. It never reads our schema, so the decoder
is checked against the protocol and not against itself.

Run with Debian's python3-flatbuffers: /usr/bin/python3 make_reference_frames.py
"""
import os
import flatbuffers

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference_frames.inc")


def message(b, id_, op_type, op):
    b.StartObject(3)
    b.PrependInt32Slot(0, id_, 0)
    b.PrependUint8Slot(1, op_type, 0)
    if op is not None:
        b.PrependUOffsetTRelativeSlot(2, op, 0)
    return b.EndObject()


def table(b, nfields, fields):
    """fields: (slot, kind, value); kind is a Prepend*Slot suffix or 'off'."""
    b.StartObject(nfields)
    for slot, kind, value in fields:
        if kind == "off":
            b.PrependUOffsetTRelativeSlot(slot, value, 0)
        else:
            getattr(b, "Prepend%sSlot" % kind)(slot, value, 0)
    return b.EndObject()


def offsets_vector(b, offs):
    b.StartVector(4, len(offs), 4)
    for o in reversed(offs):
        b.PrependUOffsetTRelative(o)
    return b.EndVector()


def finish(b, root):
    b.Finish(root)
    return bytes(b.Output())


def headpose():
    # subscription_headpose (8), id 42: time stamp 0x0000000100000002,
    # position (1.5, -2, 3), rotation (0.25, 0, 0), position validity 0
    # (stored), rotation validities absent (read as 1).
    b = flatbuffers.Builder(0)
    b.StartObject(12)
    for slot, value in [(0, 1), (1, 2)]:
        b.PrependUint32Slot(slot, value, 0)
    for slot, value in [(2, 1.5), (3, -2.0), (4, 3.0), (5, 0.25)]:
        b.PrependFloat32Slot(slot, value, 0)
    # position_validity 0 differs from its default 1, so it is stored.
    b.PrependInt32Slot(8, 0, 1)
    op = b.EndObject()
    return finish(b, message(b, 42, 8, op))


def headpose_v2():
    # subscription_head_pose_v2 (49), id 43: time stamp 5, rotation_validity_y 0.
    b = flatbuffers.Builder(0)
    b.StartObject(12)
    b.PrependUint32Slot(1, 5, 0)
    b.PrependInt32Slot(10, 0, 1)
    op = b.EndObject()
    return finish(b, message(b, 43, 49, op))


def initialize():
    # response_initialize (3), id 1: error 9 (read as 1); flags of fields 1, 2,
    # 3, 7, 8, 9, 10, 13 set, field 10 as the byte 2; fields 4 and 14 set too.
    b = flatbuffers.Builder(0)
    fields = [(0, "Int32", 9)]
    for f in (1, 2, 3, 4, 7, 8, 9, 13, 14):
        fields.append((f, "Uint8", 1))
    fields.append((10, "Uint8", 2))
    op = table(b, 16, fields)
    return finish(b, message(b, 1, 3, op))


def list_devices():
    # response_list_devices (17), id 5: two devices.
    b = flatbuffers.Builder(0)
    devices = []
    for n, (kind, readiness, flag) in enumerate([(2, 9, 1), (5, 3, 7)]):
        texts = [b.CreateString("dev%d-text%d" % (n, i)) for i in range(1, 7)]
        rect = table(b, 4, [(0, "Int32", 10 + n), (1, "Int32", 20), (2, "Int32", 1920),
                            (3, "Int32", 1080)])
        name = b.CreateString("display%d" % n)
        display = table(b, 5, [(0, "off", name), (1, "Int32", 300), (2, "Int32", 200),
                               (3, "Int32", flag), (4, "off", rect)])
        fields = [(i, "off", t) for i, t in enumerate(texts)]
        fields += [(6, "Int32", kind), (7, "off", display), (8, "Int32", readiness)]
        devices.append(table(b, 9, fields))
    vec = offsets_vector(b, devices)
    op = table(b, 2, [(1, "off", vec)])
    return finish(b, message(b, 5, 17, op))


def list_profiles():
    # response_list_profiles (21), id 6: three profiles, kinds passed on as received.
    b = flatbuffers.Builder(0)
    profiles = []
    for name, kind, secondary in [("alpha", 1, 0), ("beta", 2, 1), ("gamma", 5, 9)]:
        s = b.CreateString(name)
        profiles.append(table(b, 3, [(0, "off", s), (1, "Int32", kind), (2, "Int32", secondary)]))
    vec = offsets_vector(b, profiles)
    op = table(b, 2, [(0, "Int32", 4), (1, "off", vec)])
    return finish(b, message(b, 6, 21, op))


def device_list_change():
    # subscription_device_list_change (37): URL of 300 characters, change 7
    # (read as 2), readiness 12 (read as 7), time stamp 0x12345678 9ABCDEF0.
    b = flatbuffers.Builder(0)
    url = b.CreateString("u" * 300)
    op = table(b, 5, [(0, "Uint32", 0x12345678), (1, "Uint32", 0x9ABCDEF0), (2, "off", url),
                      (3, "Int32", 7), (4, "Int32", 12)])
    return finish(b, message(b, 0, 37, op))


def float3(b, x, y, z):
    return table(b, 3, [(0, "Float32", x), (1, "Float32", y), (2, "Float32", z)])


def advanced_gaze():
    # StreamPackage (54) holding StreamAdvancedGaze (stream type 8), id 9.
    b = flatbuffers.Builder(0)
    ts = table(b, 2, [(0, "Uint32", 0), (1, "Uint32", 1000)])
    ts2 = table(b, 2, [(0, "Uint32", 2), (1, "Uint32", 3)])
    v1 = float3(b, 1, 2, 3)
    v7 = float3(b, 7, 8, 9)
    p5 = table(b, 2, [(0, "Float32", 0.5), (1, "Float32", 0.75)])
    eye = table(b, 10, [(0, "Bool", True), (1, "off", v1), (5, "off", p5), (7, "off", v7),
                        (8, "Bool", True), (9, "Float32", 4.5)])
    stream = table(b, 4, [(0, "off", ts), (1, "off", ts2), (2, "off", eye)])
    pkg = table(b, 2, [(0, "Uint8", 8), (1, "off", stream)])
    return finish(b, message(b, 9, 54, pkg))


def command_response():
    # CommandResponse (63), id 11: error 3, member 4 (stream stop) with wire stream 7.
    b = flatbuffers.Builder(0)
    stop = table(b, 1, [(0, "Int32", 7)])
    op = table(b, 3, [(0, "Int32", 3), (1, "Uint8", 4), (2, "off", stop)])
    return finish(b, message(b, 11, 63, op))


def property_get_response():
    # PropertyGetResponse (59), id 12: member 1, display info "screen", 640, 480.
    b = flatbuffers.Builder(0)
    name = b.CreateString("screen")
    info = table(b, 3, [(0, "off", name), (1, "Int32", 640), (2, "Int32", 480)])
    op = table(b, 3, [(1, "Uint8", 1), (2, "off", info)])
    return finish(b, message(b, 12, 59, op))


VECTORS = [
    ("kHeadpose", headpose),
    ("kHeadposeV2", headpose_v2),
    ("kInitialize", initialize),
    ("kListDevices", list_devices),
    ("kListProfiles", list_profiles),
    ("kDeviceListChange", device_list_change),
    ("kAdvancedGaze", advanced_gaze),
    ("kCommandResponse", command_response),
    ("kPropertyGetResponse", property_get_response),
]


def main():
    lines = ["// Generated by make_reference_frames.py; do not edit.", ""]
    for name, make in VECTORS:
        data = make()
        lines.append("static const unsigned char %s[] = {" % name)
        for i in range(0, len(data), 12):
            lines.append("    " + " ".join("0x%02x," % c for c in data[i:i + 12]))
        lines.append("};")
        lines.append("")
    with open(OUT, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
