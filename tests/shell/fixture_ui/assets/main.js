// Test page of the window layer: proves that a module script loads and imports another,
// and leaves marks the end-to-end tests read.
import { mark } from './second.js';

window.fixture = { loadedAt: Date.now(), counter: 0 };
mark(document.getElementById('root'));
