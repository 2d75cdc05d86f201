// The bundled pictures; only the built page imports this module, so that the unit tests (plain
// Node) never load a PNG.
import appIcon from '../assets/app-icon.png';
import connected from '../assets/connected.png';
import connecting from '../assets/connecting.png';
import reconnecting from '../assets/reconnecting.png';
import offline from '../assets/offline.png';
import success from '../assets/success.png';
import happyHead from '../assets/happy-head.png';
import sleepingHead from '../assets/sleeping-head.png';
import smartRouting from '../assets/smart-routing.png';
import walking from '../assets/walking.png';
// Drawn at build time from the deployment's support link.
import supportQr from 'build:support-qr.svg';

/** Picture name → bundled address. */
export const bundledPictures = {
    'app-icon': appIcon,
    connected,
    connecting,
    reconnecting,
    offline,
    success,
    'happy-head': happyHead,
    'sleeping-head': sleepingHead,
    'smart-routing': smartRouting,
    walking,
    'support-qr': supportQr,
};
