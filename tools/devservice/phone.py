#!/usr/bin/python3
"""A stand-in phone: pairs with a listener and sends it scans through the development service.

    phone.py pair K7M2QX --name "My phone"
    phone.py scan                                  # the sample document
    phone.py scan --field firstName=Ann --field dob=2001-02-03
    phone.py rename "Work phone"

The control address comes from --control, else DEVSERVICE_CONTROL, else http://127.0.0.1:8444.
"""
import argparse
import json
import os
import secrets
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from control import Control, ControlFailed  # noqa: E402
from sample import SAMPLE_DOCUMENT  # noqa: E402


def parse_field(text: str):
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected key=value, got {text!r}")
    return key, value


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--control", default=os.environ.get("DEVSERVICE_CONTROL", "http://127.0.0.1:8444"))
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pair", help="claim the listener that shows this pairing code")
    p.add_argument("code")
    p.add_argument("--name", default=None, help="the phone's display name")
    s = sub.add_parser("scan", help="seal and send a scan to the newest listener")
    s.add_argument("--field", action="append", type=parse_field, default=[], metavar="KEY=VALUE",
                   help="set or add a field (repeatable)")
    s.add_argument("--only", action="store_true", help="send only the --field values, not the sample")
    s.add_argument("--listener", default=None, help="listener id (default: the newest)")
    s.add_argument("--no-id", action="store_true", help="send without an id (no acknowledgement)")
    r = sub.add_parser("rename", help="rename the phone as the listener shows it")
    r.add_argument("name")
    r.add_argument("--listener", default=None)
    args = parser.parse_args(argv)

    control = Control(args.control)
    try:
        if args.command == "pair":
            entry = control.claim(args.code, name=args.name)
            print(f"paired with {entry['id']} as {entry['name']!r}")
        elif args.command == "scan":
            fields = {} if args.only else dict(SAMPLE_DOCUMENT)
            fields.update(dict(args.field))
            if args.no_id:
                out = control.scan(listener=args.listener, fields=fields)
            else:
                out = control.scan(listener=args.listener, fields=fields, id="scan-" + secrets.token_hex(4))
            print(f"sent to {out['listener']}: {json.dumps(fields, ensure_ascii=False)}")
        elif args.command == "rename":
            out = control.rename(args.name, listener=args.listener)
            print(f"renamed {out['listener']} to {args.name!r}")
    except ControlFailed as e:
        print(f"phone: {e.text}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"phone: cannot reach the development service at {args.control}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
