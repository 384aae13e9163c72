// Preact runs a render's effects after the next frame, or after 35 ms when no
// frame comes. A test file that ends sooner leaves that timer to fire once
// jsdom is gone, where it fails the whole run ("cancelAnimationFrame is not
// defined"): each page-rendering file waits it out before its environment ends.
import { afterAll } from 'vitest';

if (typeof window !== 'undefined') afterAll(() => new Promise<void>((resolve) => setTimeout(resolve, 100)));
