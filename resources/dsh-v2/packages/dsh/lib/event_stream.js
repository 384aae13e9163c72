// The page's live view of the shell: server-sent events on "GET /api/events"
// (records as they are stored, text as it streams, approvals, running turns).
const HEARTBEAT_MS = 15000;

export class EventStream {
  constructor() {
    this.clients = new Set();
    this.heartbeat = setInterval(() => this.#write(': keep-alive\n\n'), HEARTBEAT_MS);
    this.heartbeat.unref();
  }

  attach(response) {
    response.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      Connection: 'keep-alive',
    });
    response.write(': connected\n\n');
    this.clients.add(response);
    response.on('close', () => this.clients.delete(response));
  }

  publish(event) {
    this.#write(`data: ${JSON.stringify(event)}\n\n`);
  }

  #write(text) {
    for (const client of this.clients) client.write(text);
  }

  close() {
    clearInterval(this.heartbeat);
    for (const client of this.clients) client.end();
    this.clients.clear();
  }
}
