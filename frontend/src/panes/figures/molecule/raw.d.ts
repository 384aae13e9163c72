// A structure file bundled as its text (Vite's `?raw`).
declare module '*.pdb?raw' {
  const text: string;
  export default text;
}
