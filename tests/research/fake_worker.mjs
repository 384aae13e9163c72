// A proposal worker for the run's tests, steered by the request's body:
//   "mode": "answer"     writes body.answer (a text) as it stands and exits
//                        with body.exit (0 when absent)
//           "bytes"      writes a JSON text of exactly body.size bytes
//           "echo"       answers {"result": <the request without its body>}
//           "hang"       never answers
//           "flood"      writes until its output is closed
//           "grandchild" starts a process that sleeps in a session of its
//                        own, writes its pid to body.pidFile, then does
//                        body.then ("hang" or "answer")
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

function readAll() {
  return new Promise((resolve) => {
    const chunks = [];
    process.stdin.on("data", (c) => chunks.push(c));
    process.stdin.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

function finish(text, code = 0) {
  process.stdout.write(text, () => process.exit(code));
}

function hang() {
  setInterval(() => {}, 1 << 30);
}

async function main() {
  const request = JSON.parse(await readAll());
  const body = request.body;
  switch (body.mode) {
    case "answer":
      return finish(body.answer, body.exit ?? 0);
    case "bytes": {
      // {"result":"xxxx"}: 13 bytes of frame around the filler.
      return finish(`{"result":"${"x".repeat(body.size - 13)}"}`);
    }
    case "echo": {
      const { body: _, ...rest } = request;
      return finish(JSON.stringify({ result: rest }));
    }
    case "hang":
      return hang();
    case "flood": {
      const chunk = "x".repeat(65536);
      const write = () => {
        while (process.stdout.write(chunk)) {}
        process.stdout.once("drain", write);
      };
      process.stdout.on("error", () => process.exit(1));
      return write();
    }
    case "grandchild": {
      const child = spawn("sleep", ["600"], { detached: true, stdio: "ignore" });
      writeFileSync(body.pidFile, String(child.pid));
      child.unref();
      return body.then === "answer" ? finish('{"result":"done"}') : hang();
    }
    default:
      return finish('{"error":"unknown mode"}');
  }
}

main();
