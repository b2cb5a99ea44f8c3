#!/usr/bin/env python3
"""A stand-in for the few Elasticsearch endpoints corvel uses.

Serves GET /, HEAD and PUT /{index} and POST /_bulk on 127.0.0.1 with the
documented response shapes, keeps the documents it accepted in memory, and
appends every request it receives (and, for bulk requests, the status of
each item it answered) as one JSON line to the log file, so tests can check
exactly what arrived. It binds a free port and writes the number to
--port-file once it is listening.

Faults are chosen on the command line:
  --root-status N          GET / answers N
  --head-status N          HEAD /{index} answers N (with --error-body-len)
  --create-status N        PUT /{index} answers N (with --error-body-len)
  --error-body-len L       length in characters of those error bodies
  --index-exists           the index exists from the start
  --user U --password P    require basic authentication with these
  --bulk-plan a,b,...      one step per bulk request, then "ok" for ever:
      ok        accept every item
      partial   item 1 fails with 400 (type and reason), item 2 with 429
                (type, no reason), the rest are accepted
      NNN       answer the whole request with HTTP status NNN
      garbage   answer 200 with a body that is not JSON
      noitems   answer 200 with "errors": true and no "items"
      drop      close the connection without an answer
      die       close the connection and end the server: later requests
                find the port closed
      hang      read the request and never answer (the connection stays open)
      slow      answer as "ok" would, one byte a second
      cut       answer as "ok" would, but close the connection half-way
                through the body
      empty     answer 200 with the body {}
      emptyitems answer 200 with {"errors":true,"items":[]}
  --bulk-default STEP      the step once the plan is used up (default: ok)
  --delete-status N        every "delete" action is answered N with an error
                           (by default a delete removes the document: 200
                           "deleted", or 404 "not_found" when there is none)
  --root-hang              GET / reads the request and never answers
"""

import argparse
import base64
import http.server
import json
import os
import socketserver
import sys
import threading
import time


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.indices = set()
        self.docs = {}  # (index, id) -> (version, document)
        self.plan = [step for step in args.bulk_plan.split(",") if step] if args.bulk_plan else []
        self.seq = 0
        self.auto_id = 0
        self.dead = False
        self.log = open(args.log, "a", encoding="utf-8")

    def record(self, entry):
        with self.lock:
            self.log.write(json.dumps(entry, sort_keys=True) + "\n")
            self.log.flush()

    def next_step(self):
        with self.lock:
            return self.plan.pop(0) if self.plan else self.args.bulk_default


def error_body(status, length, kind):
    if length:
        filler = "x" * max(length - len('{"error":""}'), 0)
        return '{"error":"' + filler + '"}'
    return json.dumps({"error": {"type": kind, "reason": f"stand-in answered {status}"}, "status": status})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"

    def log_message(self, *args):  # keep the test output clean
        pass

    @property
    def state(self):
        return self.server.state

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length else ""

    def reply(self, status, body="", content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def authorised(self):
        args = self.state.args
        if args.user is None:
            return True
        expected = "Basic " + base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
        if self.headers.get("Authorization") == expected:
            return True
        self.reply(401, json.dumps({"error": {"type": "security_exception", "reason": "missing authentication"},
                                    "status": 401}))
        return False

    def handle_any(self):
        if self.state.dead:  # accepted just before the server went away
            self.drop()
            return
        body = self.read_body()
        entry = {"method": self.command, "path": self.path, "body": body,
                 "content_type": self.headers.get("Content-Type"),
                 "authorization": self.headers.get("Authorization")}
        if not self.authorised():
            entry["status"] = 401
            self.state.record(entry)
            return
        path = self.path.split("?", 1)[0]
        if self.command == "GET" and path == "/":
            self.root(entry)
        elif self.command == "POST" and path == "/_bulk":
            self.bulk(entry, body)
        elif self.command in ("HEAD", "PUT") and path.count("/") == 1 and len(path) > 1:
            self.index(entry, path[1:], body)
        else:
            entry["status"] = 405
            self.state.record(entry)
            self.reply(405, error_body(405, 0, "method_not_allowed"))

    do_GET = do_HEAD = do_PUT = do_POST = handle_any

    def hang(self):
        # Held until the test ends the server; the client must give up.
        time.sleep(3600)
        self.drop()

    def root(self, entry):
        if self.state.args.root_hang:
            entry["status"] = None
            entry["step"] = "hang"
            self.state.record(entry)
            self.hang()
            return
        status = self.state.args.root_status
        entry["status"] = status
        self.state.record(entry)
        if status != 200:
            self.reply(status, error_body(status, 0, "standin_root"))
            return
        self.reply(200, json.dumps({"name": "standin", "cluster_name": "standin",
                                    "version": {"number": "8.11.0"}, "tagline": "You Know, for Search"}))

    def index(self, entry, name, body):
        args = self.state.args
        if self.command == "HEAD":
            status = args.head_status or (200 if name in self.state.indices else 404)
            entry["status"] = status
            self.state.record(entry)
            self.reply(status, error_body(status, args.error_body_len, "standin_head") if status >= 400 and
                       args.head_status else "")
            return
        if args.create_status:
            entry["status"] = args.create_status
            self.state.record(entry)
            self.reply(args.create_status, error_body(args.create_status, args.error_body_len, "standin_create"))
            return
        try:
            json.loads(body or "{}")
        except ValueError:
            entry["status"] = 400
            self.state.record(entry)
            self.reply(400, error_body(400, 0, "parse_exception"))
            return
        with self.state.lock:
            exists = name in self.state.indices
            self.state.indices.add(name)
        status = 400 if exists else 200
        entry["status"] = status
        self.state.record(entry)
        if exists:
            self.reply(400, error_body(400, 0, "resource_already_exists_exception"))
        else:
            self.reply(200, json.dumps({"acknowledged": True, "shards_acknowledged": True, "index": name}))

    def bulk(self, entry, body):
        step = self.state.next_step()
        entry["step"] = step
        if step in ("drop", "die"):
            entry["status"] = None
            self.state.record(entry)
            if step == "die":
                # Stop listening before the client can see this connection
                # end, so that its retry finds the port closed.
                self.state.dead = True
                self.server.socket.close()
            self.drop()
            if step == "die":
                self.state.log.close()
                os._exit(0)
            return
        if step == "hang":
            entry["status"] = None
            self.state.record(entry)
            self.hang()
            return
        if step in ("empty", "emptyitems"):
            entry["status"] = 200
            self.state.record(entry)
            self.reply(200, "{}" if step == "empty" else '{"errors":true,"items":[]}')
            return
        if step in ("garbage", "noitems"):
            entry["status"] = 200
            self.state.record(entry)
            self.reply(200, "<html>not json</html>" if step == "garbage" else '{"took":1,"errors":true}')
            return
        if step.isdigit():
            status = int(step)
            entry["status"] = status
            self.state.record(entry)
            self.reply(status, error_body(status, 0, "unavailable_shards_exception" if status >= 500
                                          else "es_rejected_execution_exception"))
            return
        if (self.headers.get("Content-Type") or "").split(";")[0] not in ("application/x-ndjson",
                                                                         "application/json"):
            entry["status"] = 406
            self.state.record(entry)
            self.reply(406, error_body(406, 0, "content_type_exception"))
            return
        if body and not body.endswith("\n"):
            entry["status"] = 400
            self.state.record(entry)
            self.reply(400, error_body(400, 0, "illegal_argument_exception"))
            return
        lines = body.split("\n")[:-1] if body else []
        items = []
        statuses = []
        actions = []
        ids = []
        started = time.monotonic()
        line = 0
        while line < len(lines):
            try:
                parsed = json.loads(lines[line])
            except ValueError:
                parsed = None
            if isinstance(parsed, dict) and "delete" in parsed:
                item = self.delete_item(parsed["delete"])
                items.append({"delete": item})
                actions.append("delete")
                line += 1
            else:
                item = self.bulk_item(lines[line], lines[line + 1] if line + 1 < len(lines) else None,
                                      len(items), step)
                items.append({"index": item})
                actions.append("index")
                line += 2
            statuses.append(item["status"])
            ids.append(item.get("_id"))
        errors = any(s >= 300 for s in statuses)
        entry["status"] = 200
        answer = json.dumps({"took": int((time.monotonic() - started) * 1000), "errors": errors,
                             "items": items})
        if step in ("slow", "cut"):
            # The documents were stored, but the client never learns it: they
            # do not count as accepted.
            self.state.record(entry)
            data = answer.encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.flush()
            try:
                if step == "cut":
                    self.wfile.write(data[:len(data) // 2])
                    self.wfile.flush()
                else:
                    for byte in data:
                        self.wfile.write(bytes([byte]))
                        self.wfile.flush()
                        time.sleep(1)
            except OSError:
                pass
            self.drop()
            return
        entry["item_statuses"] = statuses
        entry["item_actions"] = actions
        entry["item_ids"] = ids
        self.state.record(entry)
        self.reply(200, answer)

    def delete_item(self, action):
        index = action.get("_index") if isinstance(action, dict) else None
        doc_id = action.get("_id") if isinstance(action, dict) else None
        if index is None or doc_id is None:
            return {"status": 400, "error": {"type": "action_request_validation_exception",
                                             "reason": "delete needs _index and _id"}}
        status = self.state.args.delete_status
        if status:
            return {"_index": index, "_id": doc_id, "status": status,
                    "error": {"type": "cluster_block_exception",
                              "reason": "index [" + index + "] blocked by: [FORBIDDEN/8/index write (api)];"}}
        with self.state.lock:
            found = self.state.docs.pop((index, doc_id), None)
            self.state.seq += 1
            seq = self.state.seq
        return {"_index": index, "_id": doc_id, "_version": (found[0] + 1) if found else 1,
                "result": "deleted" if found else "not_found",
                "_shards": {"total": 1, "successful": 1, "failed": 0},
                "_seq_no": seq, "_primary_term": 1, "status": 200 if found else 404}

    def bulk_item(self, action_text, doc_text, position, step):
        try:
            action = json.loads(action_text)["index"]
            index = action["_index"]
        except (ValueError, KeyError, TypeError):
            return {"status": 400, "error": {"type": "action_request_validation_exception",
                                             "reason": "malformed action line"}}
        doc_id = action.get("_id")
        if doc_id is None:
            with self.state.lock:
                self.state.auto_id += 1
                doc_id = f"auto-{self.state.auto_id}"
        if step == "partial" and position == 1:
            return {"_index": index, "_id": doc_id, "status": 400,
                    "error": {"type": "mapper_parsing_exception", "reason": "failed to parse field [content]"}}
        if step == "partial" and position == 2:
            return {"_index": index, "_id": doc_id, "status": 429,
                    "error": {"type": "es_rejected_execution_exception"}}
        try:
            document = json.loads(doc_text) if doc_text is not None else None
        except ValueError:
            document = None
        if not isinstance(document, dict):
            return {"_index": index, "_id": doc_id, "status": 400,
                    "error": {"type": "mapper_parsing_exception", "reason": "failed to parse"}}
        with self.state.lock:
            version = self.state.docs.get((index, doc_id), (0, None))[0] + 1
            self.state.docs[(index, doc_id)] = (version, document)
            self.state.seq += 1
            seq = self.state.seq
        return {"_index": index, "_id": doc_id, "_version": version,
                "result": "created" if version == 1 else "updated",
                "_shards": {"total": 1, "successful": 1, "failed": 0},
                "_seq_no": seq, "_primary_term": 1, "status": 201 if version == 1 else 200}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--root-status", type=int, default=200)
    parser.add_argument("--head-status", type=int, default=0)
    parser.add_argument("--create-status", type=int, default=0)
    parser.add_argument("--error-body-len", type=int, default=0)
    parser.add_argument("--index-exists", default=None)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--bulk-plan", default="")
    parser.add_argument("--bulk-default", default="ok")
    parser.add_argument("--root-hang", action="store_true")
    parser.add_argument("--delete-status", type=int, default=0)
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.state = State(args)
    if args.index_exists:
        server.state.indices.add(args.index_exists)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
