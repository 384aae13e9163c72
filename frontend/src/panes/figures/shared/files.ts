// Local files the user picks, read through FileReader, which every web view
// the program runs in has.
export function readFileText(file: Blob): Promise<string> {
  return read(file, (reader) => reader.readAsText(file));
}

export function readFileDataUrl(file: Blob): Promise<string> {
  return read(file, (reader) => reader.readAsDataURL(file));
}

function read(file: Blob, start: (reader: FileReader) => void): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error(`cannot read ${file.size} bytes`));
    start(reader);
  });
}
