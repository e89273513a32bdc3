// Module resolution hooks (see generated.mjs): a module of studio/page that
// is missing from the source tree is taken from the generated folder.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const pageDir = fileURLToPath(new URL('../../studio/page/', import.meta.url));
let generated = '';

export function initialize(data) {
  if (!data.generated) throw new Error('VOXLET_GENERATED names no folder (the build\'s generated/)');
  generated = data.generated;
}

export async function resolve(specifier, context, nextResolve) {
  if (context.parentURL?.startsWith('file:') && specifier.startsWith('./')) {
    const wanted = path.resolve(path.dirname(fileURLToPath(context.parentURL)), specifier);
    if (path.dirname(wanted) + path.sep === pageDir && !fs.existsSync(wanted)) {
      const made = path.join(generated, 'studio', 'page', path.basename(wanted));
      return nextResolve(pathToFileURL(made).href, context);
    }
  }
  return nextResolve(specifier, context);
}
