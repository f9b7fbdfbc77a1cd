// Entry point of the built-in page.
import './style.css';
import { initRoom } from './room.js';
import { initSettings, loadDevicePickers } from './settings.js';
import { initTelemetry } from './telemetry.js';

initSettings();
initTelemetry();
initRoom({ onEnterRoom: loadDevicePickers });
