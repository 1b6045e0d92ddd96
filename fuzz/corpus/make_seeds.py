#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets, one folder per target.

Each target's header comment gives its input format; the seeds here are the
meaningful starting points: good frames and rounds, the edge cases of the
requests, the configurations of every mode. Run it from anywhere; it
replaces the seeds it names (regress_* are inputs that once found a fault)
and leaves other files alone.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def length_field(lenid):
    lchk = (-((lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF))) & 0xF
    return lchk << 12 | lenid


def encode(ver, adr, cid1, cid2, info=b"", lower=False, lchk_wrong=False):
    length = length_field(len(info) * 2)
    if lchk_wrong:
        length ^= 0x1000
    body = "%02X%02X%02X%02X%04X" % (ver, adr, cid1, cid2, length) + info.hex().upper()
    if lower:
        body = body.lower()
    chk = (-sum(body.encode())) & 0xFFFF
    return b"~" + body.encode() + ("%04X" % chk).encode() + b"\r"


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def frame_decoder():
    t = "frame_decoder"
    command = b"~20014043E00200FD3B\r"
    write(t, "command", b"\x00\x00" + command)
    write(t, "command_split", b"\x00\x03\x00\x04\x01" + command)
    response = encode(0x22, 1, 0x40, 0x00, bytes(range(47)))
    write(t, "noise_and_two_frames", b"\x00\x02\x06\x0f" + b"\xff\x00zz" + command + response)
    write(t, "lower_case", b"\x00\x01\x02" + encode(0x22, 1, 0xE1, 0x00, b"\xab\xcd", lower=True))
    wrong = encode(0x22, 1, 0x42, 0x00, b"\x01\x02\x03", lchk_wrong=True)
    write(t, "wrong_lchksum_tolerated", b"\x01\x00" + wrong)
    write(t, "wrong_lchksum_refused", b"\x00\x00" + wrong)
    write(t, "cut_by_new_soi", b"\x00\x00" + command[:9] + command)
    write(t, "full_region", b"\x00\x01\x3f" + encode(0x22, 1, 0xE1, 0x00, bytes(128)))
    # Run-on lines: "~0…0" then CR, one byte short of the longest frame, the
    # longest itself, and past it (too long, the CR then noise).
    for name, around in (("run_on_short", 7), ("run_on_longest", 8), ("run_on", 15)):
        write(t, name, b"\x3c\x01\xff" + bytes([around]) + b"~0\r")


def init_setting():
    t = "init_setting"
    signals = {"batteryVoltage": 58.0, "acVoltageA": 230.5, "loadCurrent": "12", "short": 1}
    mode5 = {
        "thresholdSetting": {
            "battery": {"ID": "0101001", "SignalName": "batteryVoltage", "UpValue": "57.5",
                        "UpReconverValue": "56.5", "UpAlarmLevel": "2", "LowValue": 44,
                        "LowReconverValue": 45, "LowAlarmLevel": 1},
            "ac": {"ID": 7, "SignalName": "acVoltageA", "Up2Value": "1e2",
                   "Up2ReconverValue": "abc", "Up2AlarmLevel": "2.7", "Low2Value": "",
                   "Low2ReconverValue": "1", "Low2AlarmLevel": "1"},
            "skipped": "a text",
            "noName": {"ID": "9", "SignalName": "", "UpValue": 1, "UpReconverValue": 0,
                       "UpAlarmLevel": 1},
        },
        "signals": signals,
    }
    mode3 = {"thresholdSetting": {"K": {"NMAlarmID": "A1", "SignalNumber": 2}, "N": 5}}
    write(t, "mode1_empty", b"\x00{}")
    write(t, "mode1_round", b"\x08" + json.dumps({"signals": signals}).encode())
    write(t, "mode3_entries", b"\x01" + json.dumps(mode3).encode())
    write(t, "mode5_tables_round", b"\x0a" + json.dumps(mode5, ensure_ascii=False).encode())
    write(t, "mode5_text_twice", b"\x1e" + json.dumps(mode5).encode())
    write(t, "raw_mode_text", b'\x03{"appSetting":{"b_mode":" 5x"},"thresholdSetting":{}}')
    write(t, "raw_app_setting_array", b'\x23{"appSetting":[1,2],"address":3}')
    write(t, "raw_mode_object", b'\x03{"appSetting":{"b_mode":{"a":1}}}')
    write(t, "mode5_id_array", b'\x02{"thresholdSetting":{"x":{"ID":[1],"SignalName":"s"}}}')
    write(t, "init_hands_on_without_tables", b"\x42" + json.dumps(mode5).encode())
    write(t, "init_hands_on_text", b'\x43"thresholdSetting"')
    # Regression: nesting past the JSON reader's stack limit makes it throw
    # instead of failing; the harness's own parse once let that escape.
    write(t, "regress_deep_nesting", b"\x85" + b"[" * 1014)


def rule_file():
    t = "rule_file"
    good = ("[AI]\nbatteryVoltage=0101001001,电池电压\nacVoltageA=0101002001,A相,电压\n"
            "noComma=0101004001\nemptyName=0101005001,\n,=x\n"
            "[ALARM]\nA相电压告警=0101003001,phase A\n交流停电=0101003002\n门禁告警 =9\n"
            "; comment\n# another\n[EXTRA]\nk=v\n").encode()
    write(t, "good_round", b"\x08" + good)
    write(t, "device_type_name", b"\x01" + good)
    write(t, "tessan_twice", b"\x0e" + good)
    write(t, "no_alarm_section", b"\x08[AI]\nk=0101001001,n\n")
    write(t, "no_ai_section", b"\x00" + "[ALARM]\nA相电压告警=1\n".encode())
    write(t, "duplicate_key", b"\x00[AI]\nk=1\nk=2\n[ALARM]\n")
    write(t, "line_without_equals", b"\x00[AI]\nnothing here\n[ALARM]\n")
    write(t, "short_ids_round", b"\x08" + ("[AI]\na=1,x\nb=,y\nc=123456789\n[ALARM]\n"
                                         "A相电压告警=,z\n交流停电=12\n").encode())
    # How Boost's reader treats the top level and empty sections: a key
    # before any section stands for a section without entries; a section
    # without entries is dropped, so its name may come again; a section
    # named twice with entries is an error.
    write(t, "top_level_keys_as_sections", b"\x08AI = 1\nALARM=2\n")
    write(t, "empty_section_named_again", b"\x08[AI]\n[ALARM]\n[AI]\nk=1,n\n[ALARM]\n"
                                          + "交流停电=3\n[x]\n".encode())
    write(t, "section_named_twice", b"\x00[AI]\nk=1\n[ALARM]\n[AI]\nj=2\n")


def device_io_control():
    t = "device_io_control"

    def req(kind, in_bytes=None, in_shape=0, in_len=0, alloc=64, out_shape=0, out_len=0,
            code=None):
        op = bytes([kind])
        if kind == 4:
            op += u32(code)
        op += bytes([in_shape])
        if in_shape == 0:
            op += bytes([len(in_bytes)]) + in_bytes
        elif in_shape in (1, 2):
            op += u16(in_len)
        op += u16(alloc) + bytes([out_shape])
        if out_shape in (1, 2, 3):
            op += u16(out_len)
        return op

    def round_op(seconds=1, payload=bytes(16)):
        return b"\x05" + bytes([seconds - 1, len(payload)]) + payload

    signal = b'{"signal_id":"0101001001"}'
    null_in = dict(in_shape=3)
    write(t, "read_before_round", b"\x00" + req(2, **null_in))
    write(t, "read_after_rounds", b"\x00" + req(2, **null_in) + round_op() + req(2, **null_in)
          + req(2, **null_in) + round_op(61) + req(2, **null_in))
    write(t, "read_exact_and_short", b"\x00" + round_op() + req(2, alloc=60, out_shape=1,
          out_len=39, **null_in) + req(2, alloc=60, out_shape=1, out_len=38, **null_in))
    write(t, "address", b"\x00" + req(3, alloc=8, out_shape=1, out_len=4, **null_in)
          + req(3, alloc=8, out_shape=1, out_len=3, **null_in)
          + req(3, alloc=8, out_shape=1, out_len=8, **null_in))
    write(t, "control_inputs", b"\x01" + req(0, signal) + req(0, b"{") + req(0, b"")
          + req(1, signal) + req(1, b"[1]") + req(1, b'{"signal_id":{}}'))
    write(t, "control_mode1_lenient", b"\x00" + req(1, b"not json") + req(0, b"5"))
    deep = b"\x00" + b"\x04\x10" + b"[" * 16 + b"\x50" + u16(64) + b"\x00"  # 16 x 81 = 1296 deep
    write(t, "control_deep_nesting", b"\x01" + deep + b"\x01" + deep[1:])
    write(t, "bad_buffers", b"\x01" + req(0, in_shape=1, in_len=5) + req(1, in_shape=2, in_len=0)
          + req(2, out_shape=2, out_len=0, **null_in) + req(2, out_shape=3, out_len=64, **null_in)
          + req(3, out_shape=3, out_len=8, **null_in))
    write(t, "unknown_codes", b"\x00" + req(4, code=0x999, alloc=16, **null_in)
          + req(4, code=0x999, alloc=2, **null_in) + req(4, code=-1, alloc=4, **null_in))
    host_text = json.dumps({"batteryVoltage": 53.2, "名": "值"}, ensure_ascii=False).encode()
    write(t, "host_writes_signals", b"\x00" + b"\x06\x01\x00" + bytes([len(host_text)]) + host_text
          + b"\x06\x00\x03key\x05[1,2]" + round_op() + req(2, alloc=256, **null_in)
          + b"\x06\x01\x00\x03\"x\"" + round_op() + req(2, **null_in))


def round_seeds():
    t = "round"
    refresh = b"\x00"

    def deliver(payload, length=None):
        if length is None:
            length = 2 * len(payload)
        return b"\x01" + u16(length) + u16(len(payload)) + payload

    def whole(payload):
        return b"\x0b" + bytes([len(payload)]) + payload

    alarms = bytes([1, 0] * 64)
    write(t, "mode1_round", b"\x00" + whole(alarms) + b"\x08")
    write(t, "mode5_signals_round", b"\x01" + b"\x06\x00\x00" + u32(0x42700000)  # 60.0
          + b"\x06\x01\x00" + u32(0x43800000) + b"\x06\x02\x00" + u32(0x7FC00000)  # NaN
          + whole(bytes(8)) + b"\x06\x00\x00" + u32(0x42200000) + whole(bytes(8)))
    steps = [47, 58, 52, 19, 46, 5, 22, 6, 16, 14, 11, 11, 5, 6, 41, 20, 93, 128]
    exact = refresh + b"".join(deliver(bytes([s]) * s) for s in steps)
    write(t, "exact_regions", b"\x00" + exact)
    short = refresh + deliver(b"\x07" * 3, 93) + deliver(b"", 0) + deliver(b"\x09" * 5, 7)
    write(t, "short_long_odd", b"\x00" + short + deliver(b"\x01" * 200, 400) + deliver(b"\x02", 0xFFFF))
    write(t, "cache_then_query", b"\x00" + b"\x02\x00" + bytes(range(256)) * 2 + bytes(99)
          + b"\x08" + b"\x05\x00\x3c\x08" + b"\x05\x00\x01\x08")
    write(t, "cache_wrong_sizes", b"\x00" + b"\x02\x01\x00" + bytes(609) + b"\x02\x02" + u16(0xFFFF)
          + b"\x02\x01\x04" + bytes(613) + b"\x02\x03" + bytes(611))
    write(t, "abandoned_by_control", b"\x01" + refresh + deliver(b"\x05" * 47) + b"\x09\x01"
          + deliver(b"\x06" * 58) + refresh + deliver(b"\x07" * 47))
    wire = b""
    for i, s in enumerate(steps):
        wire += b"\x03\x00" + u16(s) + bytes([i + 1] * s) + bytes([7])
    write(t, "frames_through_process", b"\x00" + refresh + wire + b"\x04")
    write(t, "bad_frames", b"\x00" + refresh + b"\x03\x02\x05" + u16(3) + b"abc\x00"
          + b"\x03\x04\x02" + u16(1) + b"z\x10" + b"\x03\x01\x08~2201\r~~\r\x03" + b"\x04")
    write(t, "clock_and_reports", b"\x00" + b"\x07\x00\x07" + u32(0x3F000000) * 2
          + u32(0x3F800000) + u32(1700000000) + u32(0x41200000)
          + b"\x06\x00\x00" + u32(0x41300000) + whole(bytes(4)) + b"\x05\x02\x02\x00"
          + whole(bytes(4)) + b"\x05\x03" + struct.pack("<q", -(1 << 62)) + whole(bytes(4))
          + b"\x05\x03" + struct.pack("<q", 1700000000) + b"\x0a\x01" + whole(bytes(4)) + b"\x08")
    # Regression: a clock near the bottom of time_t stepped back (the
    # harness's step once overflowed), then a round and a query.
    write(t, "regress_clock_wraps", bytes.fromhex("30410b0400000000000080050580"))
    write(t, "query_before_any_round", b"\x00\x08")
    # A round whose time stamp the clock could not give, then the clock back
    # and a query: ready, yet no round time.
    write(t, "query_after_round_without_time", b"\x00" + b"\x05\x03" + struct.pack("<q", -(1 << 62))
          + whole(bytes(4)) + b"\x05\x03" + struct.pack("<q", 1700000000) + b"\x08")
    # A report setting with nothing enabled for one signal, another signal
    # with no setting under its id or its derived id.
    write(t, "report_not_due_and_unset", b"\x00" + b"\x07\x00\x00" + u32(0) * 5
          + b"\x06\x00\x00" + u32(0x41300000) + b"\x06\x01\x00" + u32(0x43600000) + whole(bytes(4)))


EXAMPLES = os.path.join(HERE, "..", "..", "examples")


def example(*parts):
    with open(os.path.join(EXAMPLES, *parts), "rb") as f:
        return f.read()


def site_config():
    t = "site_config"
    write(t, "example_mode1", b"\x00" + example("site-mode1.json"))
    write(t, "example_mode5_over_held", b"\x01" + example("site-mode5.json"))
    device = {"dataId": 1, "type": "q816_305c2", "port": "/dev/ttyS0"}
    write(t, "minimal", b"\x00" + json.dumps({"devices": [device]}).encode())
    full = dict(device, address=2, baud=9600, pollInterval=0.001, config={"appSetting": {"b_mode": 1}},
                signals={"v": {"offset": 610, "type": "u8"}, "f": {"offset": 6, "type": "f32le"}},
                thresholds={"x": {"lower": -1e300}}, reports={"r": {"periodMinutes": 1e-40}},
                signalLevels={"l": -2147483648}, signalValues={"s": 3.4e38})
    write(t, "every_member", b"\x00" + json.dumps(
        {"plugins": ["a.so", "/abs/b.so"], "workdir": "w/", "history": "../h.db",
         "responseTimeoutMs": 1, "pauseMs": 86400000, "lostAfter": 1000000,
         "devices": [full, dict(device, dataId=4294967295)]}).encode())
    write(t, "data_id_twice", b"\x01" + json.dumps({"devices": [device, device]}).encode())
    write(t, "bad_member_late", b"\x01" + json.dumps(
        {"plugins": ["x.so"], "devices": [device, dict(device, dataId=2, baud=0)]}).encode())
    write(t, "comments_and_duplicate_key", b'\x00// site\n{"devices": [], "devices": []}')
    write(t, "regress_deep_nesting", b"\x01" + b'{"devices":' + b"[" * 2000)
    write(t, "status_and_history_options", b"\x01" + json.dumps(
        {"status": "run/status.json", "history": "h.db", "historyBatchMs": 250,
         "historyQueueRows": 1, "historyKeepDays": 30, "historyMaxMB": 5,
         "devices": [device]}).encode())
    # Each member refused in its own way, over the held site: it stays as it was.
    for name, member in (
            ("poll_interval_text", {"devices": [dict(device, pollInterval="5")]}),
            ("poll_interval_past_a_day", {"devices": [dict(device, pollInterval=86401)]}),
            ("config_not_object", {"devices": [dict(device, config=[])]}),
            ("address_past_255", {"devices": [dict(device, address=256)]}),
            ("address_true", {"devices": [dict(device, address=True)]}),
            ("plugin_empty", {"plugins": [""], "devices": [device]}),
            ("plugins_not_list", {"plugins": "a.so", "devices": [device]}),
            ("status_empty", {"status": "", "devices": [device]}),
            ("history_rows_zero", {"historyQueueRows": 0, "devices": [device]}),
            ("keep_days_fraction", {"historyKeepDays": 1.5, "devices": [device]}),
            ("max_mb_text", {"historyMaxMB": "5", "devices": [device]}),
            ("batch_ms_negative", {"historyBatchMs": -1, "devices": [device]}),
            ("lost_after_zero", {"lostAfter": 0, "devices": [device]}),
            ("mqtt_member", {"mqtt": {"host": "b", "qos": 3}, "devices": [device]}),
            ("signal_type_unknown", {"devices": [dict(device, signals={"v": {"offset": 1, "type": "u64"}})]}),
            ("signal_name_not_text", {"devices": [dict(device, signals={"v": {"offset": 1, "type": "u8",
                                                                               "name": 1}})]}),
            ("threshold_level_past_range", {"devices": [dict(device, thresholds={"t": {"upper": 1,
                                                                                       "level": 99}})]}),
            ("lower_not_below_upper", {"devices": [dict(device, thresholds={"t": {"upper": 1,
                                                                                  "lower": 1}})]}),
            ("signal_past_record", {"devices": [dict(device, signals={"v": {"offset": 610,
                                                                            "type": "u16le"}})]})):
        write(t, "refused_" + name, b"\x01" + json.dumps(member).encode())
    # Unknown members at every level lint looks at: the site, a device, an
    # entry of each host setting.
    write(t, "unknown_members_everywhere", b"\x00" + json.dumps(
        {"workdri": ".", "devices": [7, dict(device, prot="/dev/ttyS1",
                                            signals={"v": {"offset": 1, "type": "u8", "scael": 2}, "w": 1},
                                            thresholds={"t": {"uper": 1}},
                                            reports={"r": {"periodMinute": 1}})]}).encode())
    # Regression: a member named with a line feed made the refusal two lines.
    write(t, "regress_line_feed_in_member", b'\x01{"devices": [], "\n\x01": {}}')
    # Regression: a finite number beyond float's range became an infinite
    # signal value or report setting.
    write(t, "regress_float_range", b"\x00" + json.dumps({"devices": [
        dict(device, signalValues={"v": 1e300}, reports={"r": {"change": -3.5e38}})]}).encode())
    # Regression: a whole number past the 64-bit range threw from the JSON
    # library and was refused as "nested too deep".
    write(t, "regress_data_id_past_64_bits",
          b'\x00{"devices":[{"dataId":18446744073709551615,"type":"t","port":"/dev/x"}]}')
    # Regression: a comment inside a device's settings, kept by the reader,
    # was written out as "//" on one line and took the rest of the text.
    write(t, "regress_comment_in_device_config",
          b'\x01{"devices":[{"dataId":1,"type":"2","port":"/","config":{"":{\n"":{//\n"":1}}}}]}')
    # Regression: an address in a device's settings, which the device then
    # refuses, was taken when the entry gave none.
    write(t, "regress_address_in_device_config",
          b'\x01{"devices":[{"dataId":1,"type":"2","port":"/","config":{"address":{\n}}}]}')


def decode():
    t = "decode"

    def record(data_id=1001, alarms=(), time=b"\x00" * 7, fill=0):
        r = bytearray([fill]) * 611
        r[0:4] = u32(data_id)
        for offset in alarms:
            r[offset] = 1
        r[604:611] = time
        return bytes(r)

    def with_site(selector, site, rules=None):
        text = site if isinstance(site, bytes) else json.dumps(site, ensure_ascii=False).encode()
        out = bytes([selector | 2 | (4 if rules is not None else 0)]) + u16(len(text)) + text
        if rules is not None:
            out += u16(len(rules)) + rules
        return out

    stamped = u16(2026) + bytes([12, 18, 9, 11, 55])
    write(t, "record_text", b"\x00" + record(alarms=(261, 300), time=stamped))
    write(t, "record_json", b"\x01" + record(alarms=(261, 262, 264), time=stamped, fill=0x5A))
    write(t, "record_one_byte_short", b"\x00" + record()[:-1])
    write(t, "record_one_byte_long_json", b"\x01" + record() + b"\x00")
    write(t, "record_empty", b"\x00")
    write(t, "record_not_there", b"\x08" + record())
    write(t, "record_a_folder_json", b"\x11" + record())
    device = {"dataId": 1001, "type": "q816_305c2", "port": "/dev/ttyS0",
              "config": {"appSetting": {"b_mode": 1}},
              "signals": {"acVoltageA": {"offset": 4, "type": "f32le", "unit": "V"},
                          "dcVoltage": {"offset": 109, "type": "u16le", "scale": 0.1,
                                        "name": "DC", "unit": "V"},
                          "tail": {"offset": 607, "type": "u32le"},
                          "flag": {"offset": 300, "type": "u8"}}}
    site = {"workdir": ".", "devices": [device]}
    rules = "[AI]\nacVoltageA = 0401101001,A相电压\ndcVoltage = 0406105001,直流电压\n" \
            "tail = 1,t\nflag = 2,f\n[ALARM]\n门禁告警 = 0417001001\n".encode()
    write(t, "named_values_text", with_site(0, site, rules) + record(alarms=(300,), time=stamped))
    write(t, "named_values_json", with_site(1, site, rules) + record(fill=0x41))
    write(t, "rule_file_key_without_signal", with_site(
        0, site, rules.replace(b"[ALARM]", b"battery = 3,b\n[ALARM]")) + record())
    write(t, "rule_file_unreadable", with_site(0, site, b"[AI\n") + record())
    write(t, "rule_file_without_ai", with_site(1, site, b"[ALARM]\nx = 1\n") + record())
    write(t, "site_without_rule_file", with_site(0, site) + record())
    mode5 = {"workdir": ".", "devices": [dict(device, config={"appSetting": {"b_mode": 5}})]}
    write(t, "rule_file_beside_mode5_device", with_site(0, mode5, rules) + record())
    other = {"workdir": ".", "devices": [dict(device, dataId=7)]}
    write(t, "named_values_no_such_device", with_site(0, other) + record())
    write(t, "named_values_no_such_device_json", with_site(1, other) + record())
    bare = {"devices": [{"dataId": 1001, "type": "q816_305c2", "port": "/dev/ttyS0"}]}
    write(t, "named_values_device_without_signals", with_site(0, bare) + record())
    write(t, "site_refused", with_site(0, b'{"devices": 1}') + record())
    write(t, "site_not_json", with_site(1, b"{") + record())
    write(t, "site_and_short_record", with_site(0, site) + record()[:100])
    write(t, "site_and_record_not_there", with_site(8, site) + record())


def scenario():
    t = "scenario"
    for name in ("quiet.json", "mains-failure.json", "door-smoke.json"):
        write(t, "example_" + name.split(".")[0].replace("-", "_"), example("scenarios", name))
    write(t, "every_kind", json.dumps({
        "name": "k", "address": 255,
        "rounds": [{"dcSwitch": "00 01\t02\n03 04 05", "alarms": {"交流停电": True}},
                   {"alarms": {"交流停电": 255}}],
        "analog": [{"region": "dcAnalog", "offset": 0, "type": t_, "scale": -0.5,
                    "values": [v]} for t_, v in
                   (("u8", 127), ("s8", 64), ("u16le", 1), ("s16le", -1.2), ("u32le", 0),
                    ("s32le", -1e9), ("f32le", 1e39))],
        "faults": ["lost@13", "late@20#3", "bad-chksum:0.05", "split@28#1:1"]},
        ensure_ascii=False).encode())
    write(t, "payload_too_short_for_alarm", json.dumps(
        {"rounds": [{"dcAlarm": "00", "alarms": {"直流电压告警": 1}}]},
        ensure_ascii=False).encode())
    write(t, "value_past_short_region", json.dumps(
        {"rounds": [{"dcAnalog": ""}], "analog": [
            {"region": "dcAnalog", "offset": 0, "type": "u8", "values": [1]}]}).encode())
    write(t, "long_payload", json.dumps({"rounds": [{"acAnalog": "00" * 2048}]}).encode())
    write(t, "bad_fault", b'{"faults": ["lost@29"]}')
    write(t, "regress_deep_nesting", b'{"rounds":' + b"[" * 2000)


def fault_rule():
    t = "fault_rule"
    for spec in ("lost", "lost@13", "late@20#3", "bad-chksum:0.05", "hangup@11#18446744073709551615:1",
                 "split:1e-300", "short@", "long#0", "none", "bad-rtn:nan", "bad-lchksum@28:0x1p-2"):
        write(t, "rule_" + "".join(c if c.isalnum() else "_" for c in spec), spec.encode())


def history():
    import sqlite3
    import tempfile
    t = "history"
    schema = ("CREATE TABLE history (row_id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
              " type_code INTEGER NOT NULL, time INTEGER NOT NULL, record BLOB NOT NULL)")
    record = bytearray(611)
    record[0:4] = u32(1001)
    record[4:11] = bytes([26, 12, 18, 9, 11, 55, 0])

    def database(statements):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "h.db")
            db = sqlite3.connect(path)
            db.execute("PRAGMA page_size = 512")
            db.execute("PRAGMA journal_mode = DELETE")
            for sql, args in statements:
                db.execute(sql, args)
            db.commit()
            db.execute("VACUUM")
            db.close()
            with open(path, "rb") as f:
                return f.read()

    rows = [(schema, ())] + [
        ("INSERT INTO history (data_id, type_code, time, record) VALUES (?, ?, ?, ?)", args)
        for args in ((1001, 5156, 1766049115, bytes(record)), (1002, 5156, -62135596800, bytes(record)),
                     (1001, 17, 0, b"\x01"), (1001, 5156, 253402300799, bytes(record[:610])))]
    good = database(rows)
    write(t, "newest_four_json", b"\x0d\x00\x00" + good)
    write(t, "row_two_text", b"\x02\x02\x00" + good)
    write(t, "device_1001_text", b"\x10\x00\x01" + good)
    odd = database([("CREATE TABLE history (row_id, data_id, type_code, time, record)", ()),
                    ("INSERT INTO history VALUES (?, ?, ?, ?, ?)", (1.5, "1001", 5156.0, None, "text")),
                    ("INSERT INTO history VALUES (?, ?, ?, ?, ?)", (-1, 2**63 - 1, 5156, -2**63, b"")),
                    ("INSERT INTO history VALUES (?, ?, ?, ?, ?)", (-1, 4294968297, 5156, 2**62, b"x"))])
    write(t, "loose_columns", b"\x0d\x00\xe9" + odd)
    write(t, "row_minus_one", b"\x03\xff\x00" + odd)
    write(t, "no_history_table", b"\x00\x00\x00" + database([("CREATE TABLE other (x)", ())]))
    write(t, "truncated", b"\x01\x00\x00" + good[:700])
    write(t, "empty_file", b"\x00\x00\x00")
    write(t, "not_a_database", b"\x00\x00\x00" + b"SQLite format 2\x00" + bytes(100))


def mqtt_settings():
    t = "mqtt_settings"
    write(t, "null", b"null")
    write(t, "host_only", b'{"host": "broker"}')
    write(t, "every_member", json.dumps({
        "host": "b.example", "port": 8883, "clientId": "unit-17", "topicPrefix": "sites/north",
        "qos": 2, "keepAlive": 5, "tls": {"ca": "/etc/hostname", "verify": True},
        "username": "u", "outbox": {"path": "o.db", "limit": 1, "flushMs": 60000},
        "records": False, "reconnectMs": {"min": 10, "max": 3600000}, "drainMs": 0,
        "homeAssistant": {"discoveryPrefix": "ha", "units": {"dcVoltage": "V"}}}).encode())
    write(t, "tls_without_verify", b'{"host": "b", "tls": {"verify": false}, "homeAssistant": true}')
    write(t, "bad_members", b'{"host": "b", "qos": 3, "hots": 1}')
    write(t, "reconnect_inverted", b'{"host": "b", "reconnectMs": {"min": 40000}}')
    write(t, "topic_with_wildcard", b'{"host": "b", "topicPrefix": "a/+/b"}')
    write(t, "password_without_user", b'{"host": "b", "passwordFile": "/etc/hostname"}')
    site = {"devices": [{"dataId": 1, "type": "q816_305c2", "port": "/dev/ttyS0"}],
            "mqtt": {"host": "b", "outbox": {"path": "x.db"}, "homeAssistant": False}}
    write("site_config", "with_mqtt", b"\x00" + json.dumps(site).encode())
    for name, member in (
            ("empty_text", {"host": "b", "username": ""}),
            ("verify_without_ca", {"host": "b", "tls": {"verify": True}}),
            ("cert_without_key", {"host": "b", "tls": {"verify": False, "cert": "/etc/hostname"}}),
            ("key_without_cert", {"host": "b", "tls": {"verify": False, "key": "/etc/hostname"}}),
            ("password_file_missing", {"host": "b", "username": "u",
                                       "passwordFile": "/nonexistent-q816/password"}),
            ("password_file_a_folder", {"host": "b", "username": "u", "passwordFile": "/"}),
            ("password_file_readable_by_all", {"host": "b", "username": "u",
                                               "passwordFile": "/etc/hostname"}),
            ("discovery_prefix_outer_slash", {"host": "b", "homeAssistant": {"discoveryPrefix": "/ha"}}),
            ("unit_not_text", {"host": "b", "homeAssistant": {"units": {"v": 1}}}),
            ("units_not_object", {"host": "b", "homeAssistant": {"units": []}}),
            ("client_id_with_slash", {"host": "b", "clientId": "a/b"}),
            ("reconnect_not_whole", {"host": "b", "reconnectMs": {"max": 1.5}})):
        write(t, name, json.dumps(member).encode())


def outbox():
    import sqlite3
    import tempfile
    t = "outbox"
    schema = [
        "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, priority INTEGER NOT NULL,"
        " data_id INTEGER NOT NULL, seq INTEGER NOT NULL, time INTEGER NOT NULL,"
        " topic TEXT NOT NULL, payload BLOB NOT NULL, qos INTEGER NOT NULL,"
        " retain INTEGER NOT NULL, props INTEGER NOT NULL)",
        "CREATE INDEX outbox_priority ON outbox (priority, id)",
        "CREATE TABLE sequence (data_id INTEGER PRIMARY KEY, last INTEGER NOT NULL)",
        "CREATE TABLE counter (name TEXT PRIMARY KEY, value INTEGER NOT NULL)"]

    def database(statements):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "o.db")
            db = sqlite3.connect(path)
            db.execute("PRAGMA page_size = 512")
            for sql in statements:
                db.execute(*sql) if isinstance(sql, tuple) else db.execute(sql)
            db.commit()
            db.execute("VACUUM")
            db.close()
            with open(path, "rb") as f:
                return f.read()

    insert = "INSERT INTO outbox (priority, data_id, seq, time, topic, payload, qos, retain, props)" \
             " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
    rows = [(insert, (p, 1001, n, 1766049115 + n, "smd/1001/values", b"{}", 1, 0, 1))
            for n, p in enumerate((0, 1, 0, 1, 0))]
    full = database(schema + rows + [
        ("INSERT INTO sequence VALUES (?, ?)", (1001, 4)),
        ("INSERT INTO counter VALUES ('dropped', ?)", (17,))])
    write(t, "five_rows_limit_two", b"\x01\xe9" + full)
    write(t, "five_rows_state_acked", b"\x1f\x00" + full)
    # A last number within the reserve of the counter's end (-69 is 2**64 - 69).
    write(t, "regress_reservation_wraps_at_the_counters_end", b"\x1f\x01" + database(schema + rows + [
        ("INSERT INTO sequence VALUES (?, ?)", (1001, -69)),
        ("INSERT INTO counter VALUES ('dropped', ?)", (17,))]))
    write(t, "new_file", b"\x00\x00")
    odd = database(schema + [(insert, (7, 1, 1, 0, "t", b"", 0, 0, 0)),
                             (insert, (-1, 2**40, 2**63 - 1, -2**63, "", b"x", 9, 5, 3)),
                             ("INSERT INTO sequence VALUES (?, ?)", (2**33 + 1001, -5))])
    write(t, "unknown_priorities", b"\x00\xe9" + odd)
    loose = database(["CREATE TABLE outbox (id INTEGER PRIMARY KEY, priority, data_id, seq, time,"
                      " topic, payload, qos, retain, props)",
                      ("INSERT INTO outbox VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       (-3, None, None, None, None, None, None, None, None, None))])
    write(t, "loose_columns_nulls", b"\x10\x00" + loose)
    write(t, "other_schema", b"\x00\x00" + database(["CREATE TABLE outbox (x)"]))
    write(t, "truncated", b"\x00\x00" + full[:600])


def lint():
    t = "lint"
    write(t, "example_mode1_and_loader", b"\x01" + example("site-mode1.json"))
    write(t, "example_mode5", b"\x00" + example("site-mode5.json"))
    write(t, "device_config_mode5", b"\x00" + json.dumps(
        {"appSetting": {"b_mode": "5"}, "thresholdSetting": {
            "bus": {"ID": "A7", "SignalName": "S", "UpValue": 57.5, "UpReconverValue": 58,
                    "UpAlarmLevel": 2, "LowValue": "x", "LowAlarmLevel": 1.5}}}).encode())
    write(t, "device_config_mode3", b"\x00" + json.dumps(
        {"appSetting": {"b_mode": 3}, "thresholdSetting": {
            "door": {"NMAlarmID": "A1", "ID": "", "SignalNumber": "two"}}}).encode())
    device = {"dataId": 7, "type": "q816_305c2", "port": "/dev/ttyS1"}
    write(t, "site_unknown_members", b"\x01" + json.dumps(
        {"devices": [dict(device, dataid=7, config={"appSetting": {"b_mode": 1}})],
         "mqtt": {"host": "broker", "qoss": 1}}).encode())
    write(t, "site_duplicate_and_comment", b'\x01// site\n{"devices": [{"dataId": 7}],\r"devices": []}')
    write(t, "site_of_two_modes", b"\x01" + json.dumps({"workdir": "rules", "devices": [
        dict(device, config={"appSetting": {"b_mode": "1"}}),
        dict(device, dataId=8, config={"appSetting": {"b_mode": 5}, "thresholdSetting": {}}),
        {"dataId": 9, "type": "ups_x", "config": {"appSetting": {"b_mode": "x"}}}]}).encode())
    write(t, "not_json", b"\x00{\"appSetting\": [")
    write(t, "regress_mode5_entry_not_object", b"\x01" + json.dumps({"devices": [
        dict(device, config={"appSetting": {"b_mode": 5}, "thresholdSetting": {"note": 250}})]}).encode())
    write(t, "regress_member_name_with_line_feed",
          b'\x00{"devices": [{"dataId": 7, "da\nta\tI\x01d": 1}]}')
    # Regression: a finding that quotes the site's text ("appears twice" as
    # a threshold) was taken for lint's own word that the loader refuses.
    write(t, "regress_quoted_text_like_a_refusal", b"\x01" + json.dumps({"devices": [
        dict(device, config={"thresholdSetting": {"": {
            "ID": "0", "SignalName": "~", "LowValue": ".", "LowReconverValue": "appears twice",
            "LowAlarmLevel": "2"}}})]}).encode())


if __name__ == "__main__":
    frame_decoder()
    init_setting()
    rule_file()
    device_io_control()
    round_seeds()
    site_config()
    decode()
    lint()
    scenario()
    fault_rule()
    history()
    mqtt_settings()
    outbox()
