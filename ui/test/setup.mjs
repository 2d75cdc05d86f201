// Gives the unit tests the deployment settings that the bundler injects into the real page.
import { pageDeployment } from '../scripts/build.mjs';

globalThis.__DEPLOYMENT__ = pageDeployment();
