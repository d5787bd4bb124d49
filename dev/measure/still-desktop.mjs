// The measuring scripts' screen: one 1920x1080 display showing a desktop-like still picture (windows, a
// title bar and some text, nothing moving), written into an Agent's stand-ins folder.
import fs from 'node:fs';
import path from 'node:path';

export function stillDesktop(standIns) {
  fs.writeFileSync(path.join(standIns, 'displays'), '1920x1080+0+0\n');
  fs.writeFileSync(path.join(standIns, 'screen'), [
    'background 0 90 140',
    'rect 200 120 1100 700 250 250 250', 'rect 200 120 1100 30 40 70 160',
    'text 220 130 2 255 255 255 Notes from the office',
    ...Array.from({ length: 20 }, (_, i) => `text 230 ${180 + i * 30} 2 30 30 30 Line ${i + 1} of a letter about the appointment schedule`),
    'rect 1350 300 400 300 230 230 230', 'text 1370 320 2 180 0 0 Reminder',
  ].join('\n'));
}
