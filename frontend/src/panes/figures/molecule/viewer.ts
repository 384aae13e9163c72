// The 3-D view, on 3Dmol.js: loaded only when the molecule tab opens, so the
// rest of the page does not carry it. It shows the protein, the chosen ligand
// pose (and a reference pose in grey), the display settings and the labels.
import type { GLViewer } from '3dmol';
import { ligandPoses } from './record';
import type { Annotation, DisplayOptions, Structure } from './record';

export interface Scene {
  protein: Structure | null;
  ligand: Structure | null;
  pose: number;
  compare: number;
  options: DisplayOptions;
  annotations: Annotation[];
}

export interface PickedAtom {
  text: string;
  position: { x: number; y: number; z: number };
}

type Module = typeof import('3dmol');
let loading: Promise<Module> | undefined;
const load = () => (loading ??= import('3dmol'));

// 3Dmol reads "pdbqt" and "cif" under these names.
const READER: Record<string, string> = { pdb: 'pdb', sdf: 'sdf', mol2: 'mol2', cif: 'cif', pdbqt: 'pdbqt' };

function styleFor(options: DisplayOptions) {
  if (options.style === 'stick') return { stick: { color: options.color, radius: options.radius / 40 } };
  if (options.style === 'line') return { line: { color: options.color, linewidth: Math.max(1, options.radius / 4) } };
  return { cartoon: { color: options.color, thickness: options.radius / 10 } };
}

export function drawScene(viewer: GLViewer, module: Module, scene: Scene, onPick?: (atom: PickedAtom) => void): void {
  viewer.removeAllModels();
  viewer.removeAllSurfaces();
  viewer.removeAllLabels();
  if (scene.protein) {
    const model = viewer.addModel(scene.protein.text, READER[scene.protein.format]);
    const id = model.getID();
    viewer.setStyle({ model: id }, styleFor(scene.options));
    if (scene.options.surface) {
      viewer.addSurface(module.SurfaceType.VDW, { opacity: 0.55, color: scene.options.color }, { model: id });
    }
    if (onPick) {
      viewer.setClickable({ model: id }, true, (atom: { resn?: string; resi?: number; atom?: string; x: number; y: number; z: number }) =>
        onPick({ text: `${atom.resn ?? ''}${atom.resi ?? ''} ${atom.atom ?? ''}`.trim(), position: { x: atom.x, y: atom.y, z: atom.z } }));
    }
  }
  if (scene.ligand) {
    const poses = ligandPoses(scene.ligand);
    const shown = poses[scene.pose] ?? poses[0];
    if (scene.compare >= 0 && scene.compare !== scene.pose && poses[scene.compare]) {
      const reference = viewer.addModel(poses[scene.compare], READER[scene.ligand.format]);
      viewer.setStyle({ model: reference.getID() }, { stick: { color: '#94a3b8', radius: 0.12, opacity: 0.6 } });
    }
    if (shown) {
      const ligand = viewer.addModel(shown, READER[scene.ligand.format]);
      viewer.setStyle({ model: ligand.getID() }, { stick: { colorscheme: 'orangeCarbon', radius: 0.2 } });
    }
  }
  if (scene.options.labels) {
    for (const label of scene.annotations) {
      viewer.addLabel(label.text, { position: label.position, fontSize: 12, backgroundColor: '#24352e', backgroundOpacity: 0.75, fontColor: '#ffffff' });
    }
  }
  viewer.render();
}

export interface ViewerHandle {
  viewer: GLViewer;
  module: Module;
}

// Undefined when the 3-D view cannot start here (no WebGL).
export async function createViewer(element: HTMLElement): Promise<ViewerHandle | undefined> {
  const module = await load();
  try {
    const viewer = module.createViewer(element, { backgroundColor: 'white', antialias: true });
    return viewer ? { viewer, module } : undefined;
  } catch {
    return undefined;
  }
}

// The scene drawn off screen at the given size, as a PNG data URL.
export async function renderPng(scene: Scene, view: number[] | null, width: number, height: number): Promise<string> {
  const module = await load();
  const holder = document.createElement('div');
  holder.style.cssText = `position:fixed;left:-${width + 100}px;top:0;width:${width}px;height:${height}px;`;
  document.body.appendChild(holder);
  try {
    const viewer = module.createViewer(holder, { backgroundColor: 'white', antialias: true });
    if (!viewer) throw new Error('no 3-D view');
    drawScene(viewer, module, scene);
    if (view) viewer.setView(view);
    else viewer.zoomTo();
    viewer.render();
    const drawn = viewer.pngURI();
    viewer.clear();
    return await resample(drawn, width, height);
  } finally {
    holder.remove();
  }
}

// Exactly width × height pixels, whatever the screen's pixel ratio made.
async function resample(url: string, width: number, height: number): Promise<string> {
  const image = new Image();
  await new Promise<void>((resolve, reject) => {
    image.onload = () => resolve();
    image.onerror = () => reject(new Error('the 3-D picture could not be read'));
    image.src = url;
  });
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) throw new Error('no canvas');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, width, height);
  context.drawImage(image, 0, 0, width, height);
  return canvas.toDataURL('image/png');
}
