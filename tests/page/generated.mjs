// Loaded with `node --import` before the page's tests: lets the modules of
// studio/page find the ones the build writes (studio/page/shared.js, from the
// C++ tables) in the build's generated/ folder, named by VOXLET_GENERATED.
import { register } from 'node:module';

register('./generated_hooks.mjs', import.meta.url, { data: { generated: process.env.VOXLET_GENERATED } });
