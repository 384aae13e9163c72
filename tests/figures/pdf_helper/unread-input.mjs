// A helper that answers without reading its input.
process.stdout.write(JSON.stringify({ ok: true }), () => process.exit(0));
