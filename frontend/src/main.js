// Entry point of the built-in page.
import './style.css';
import { initRoom, reapplyAudioSettings, applyRememberedRoomPrefs } from './room.js';
import { initSettings, loadDevicePickers, restoreDevices } from './settings.js';
import { initTelemetry } from './telemetry.js';
import { initVoice } from './voice.js';
import { loadPrefs } from './prefs.js';

async function start() {
  // The remembered settings first: every control starts from them.
  applyRememberedRoomPrefs(await loadPrefs());
  initSettings({ onDeviceChanged: () => reapplyAudioSettings() });
  initVoice();
  initTelemetry();
  initRoom({ onEnterRoom: loadDevicePickers });
  restoreDevices();
}

start();
