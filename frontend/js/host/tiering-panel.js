// The tiering panel: the kernel's NUMA balancing switch, the engine's configuration, and the
// tables of tiered processes and memory telemetry.
import { fill, say, table } from '../common.js';
import { configBody, configFields, telemetryTable, tieringTable } from './tiering.js';

async function numaSwitch(api, { box, status }) {
  try {
    box.checked = (await api.numaBalancing()) !== 0;
    box.disabled = false;
  } catch (e) {
    return say(status, `Failed to read the NUMA balancing setting: ${e.message}`, 'error');
  }
  box.addEventListener('change', async () => {
    const want = box.checked;
    box.disabled = true;
    try {
      await api.setNumaBalancing(want);
      say(status, `NUMA balancing ${want ? 'enabled' : 'disabled'}.`, 'ok');
    } catch (e) {
      box.checked = !box.checked;
      say(status, `Failed to switch NUMA balancing: ${e.message}`, 'error');
    } finally {
      box.disabled = false;
    }
  });
}

function configForm(api, { form, status, save, reload }) {
  async function load() {
    save.disabled = true;
    try {
      const f = configFields(await api.tieringConfig());
      form.enable.checked = f.enable;
      form.policy.value = f.policy;
      form.ratio.value = f.ratio;
      form.threshold.value = f.threshold;
      save.disabled = false;
      say(status, '');
    } catch (e) {
      say(status, `Failed to read the tiering configuration: ${e.message}`, 'error');
    }
  }
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const { body, error } = configBody({
      enable: form.enable.checked, policy: form.policy.value, ratio: form.ratio.value, threshold: form.threshold.value,
    });
    if (error) return say(status, error, 'error');
    save.disabled = true;
    try {
      await api.saveTieringConfig(body);
      say(status, 'Tiering configuration saved.', 'ok');
    } catch (e) {
      say(status, `Failed to save the tiering configuration: ${e.message}`, 'error');
    } finally {
      save.disabled = false;
    }
  });
  reload.addEventListener('click', load);
  load();
}

// Reads a metrics endpoint for a table and draws it, or says why there is none.
async function metricsTable(read, toTable, { what, none, status, box }) {
  say(status, `Loading the ${what}…`);
  let m;
  try {
    m = await read();
  } catch (e) {
    fill(box);
    return say(status, `Failed to read the ${what}: ${e.message}`, 'error');
  }
  const t = toTable(m);
  if (!t) {
    fill(box);
    return say(status, none);
  }
  say(status, t.note ?? '');
  fill(box, table(t.cols, t.rows));
}

export function tieringPanel(api, { numa, config, tiering, telemetry, refresh }) {
  numaSwitch(api, numa);
  configForm(api, config);
  const load = () => {
    metricsTable(api.tieringMetrics, tieringTable,
      { what: 'tiering metrics', none: 'No process is tiered and the engine reports no page movement.', ...tiering });
    metricsTable(api.coreMetrics, telemetryTable,
      { what: 'host metrics', none: 'The tiering engine reports no memory telemetry.', ...telemetry });
  };
  refresh.addEventListener('click', load);
  load();
}
