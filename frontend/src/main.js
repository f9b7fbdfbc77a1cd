// Entry point of the built-in page.
import './style.css';
import { initRoom, reapplyAudioSettings } from './room.js';
import { initSettings, loadDevicePickers } from './settings.js';
import { initTelemetry } from './telemetry.js';

initSettings({ onDeviceChanged: () => reapplyAudioSettings() });
initTelemetry();
initRoom({ onEnterRoom: loadDevicePickers });
