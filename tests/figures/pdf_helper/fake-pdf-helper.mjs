// A stand-in for the figure PDF helper that misbehaves on request: the body
// member "fake" chooses what it does once it has read its whole input.
import { spawn } from "node:child_process";
import { renameSync, writeFileSync } from "node:fs";

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const raw = Buffer.concat(chunks).toString("utf8");
const request = JSON.parse(raw);

const hang = () => setInterval(() => {}, 1000);
const reply = (text, code = 0) => process.stdout.write(text, () => process.exit(code));

switch (request.fake) {
  case "echo":
    reply(JSON.stringify({ nodeOptions: process.env.NODE_OPTIONS ?? null, raw }));
    break;
  case "sleep":
    hang();
    break;
  case "slow":
    setTimeout(() => reply(JSON.stringify({ ok: true })), request.ms);
    break;
  case "grandchild": {
    // A grandchild in a session of its own, as a careless helper might leave.
    const grandchild = spawn(process.execPath, ["-e", "setInterval(() => {}, 1000)"], { detached: true, stdio: "ignore" });
    // Renamed into place, so the test never reads half of it.
    writeFileSync(`${request.pidFile}.new`, `${process.pid} ${grandchild.pid}`);
    renameSync(`${request.pidFile}.new`, request.pidFile);
    hang();
    break;
  }
  case "silent":
    process.exit(0);
    break;
  case "text":
    reply(request.text, request.exitCode ?? 0);
    break;
  case "bytes":
    // One JSON string of exactly `count` bytes.
    reply(`"${"x".repeat(request.count - 2)}"`);
    break;
  case "stderr": {
    process.stderr.on("error", () => {});
    for (let i = 0; i < 64; i++) process.stderr.write("e".repeat(16384));
    reply(JSON.stringify({ ok: true }));
    break;
  }
  default:
    reply(JSON.stringify({ error: "unknown fake" }));
}
