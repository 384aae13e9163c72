// A refusal of an RPC method: its text becomes the answer's `error`.
export class RpcError extends Error {}

export function fail(message) {
  throw new RpcError(message);
}
