// The working set panel's state: the profiling form checked, the words of its outcomes, the
// columns of the session tables and the points of the sessions' chart.
import { formatTime } from '../common.js';

// A whole number of at least 0 from a field's text; an empty field is none (Number would read 0).
function whole(text) {
  const n = String(text).trim() === '' ? NaN : Number(text);
  return Number.isInteger(n) && n >= 0 ? n : null;
}

// The profiling to start from the form's root PID and duration (seconds, 0 for no end), or {error}.
export function wssRequest(pidText, durationText) {
  const pid = whole(pidText);
  if (pid === null) return { error: 'The PID must be a whole number.' };
  const seconds = whole(durationText);
  if (seconds === null) return { error: 'The duration must be a whole number of seconds.' };
  return { pid, seconds };
}

// The status once the agent answered a start with `pids`: [text, kind].
export function startedStatus(pid, seconds, pids) {
  if (!pids.length) return [`No process ${pid} on this host: nothing to profile.`, 'error'];
  return [`Profiling PIDs ${pids.join(', ')} ${seconds ? `for ${seconds} s` : 'without end'}.`, 'ok'];
}

export function stoppedText(pid, pids) {
  return `Stopped WSS profiling of PIDs ${pids.join(', ') || pid}.`;
}

const duration = (e) => (e.duration_ms ? `${e.duration_ms / 1000} s` : 'no end');

// Columns of the profiled processes (the page adds the stop button) and of past sessions.
export const CURRENT_COLUMNS = [
  ['PID', (e) => e.PID], ['Name', (e) => e.name], ['Status', (e) => e.status],
  ['Started', (e) => formatTime(e.start_time_ms)], ['Duration', duration],
];
export const HISTORY_COLUMNS = [
  ['PID', (e) => e.PID], ['Name', (e) => e.name], ['Status', (e) => e.status],
  ['Started', (e) => formatTime(e.start_time_ms)], ['Ended', (e) => formatTime(e.end_time_ms)], ['Duration', duration],
];

export function historyStatus(count) {
  return count ? `${count} profiling session${count === 1 ? '' : 's'}.` : 'No WSS profiling in this period.';
}

// The sessions as the chart takes them: start times and durations, in seconds, by start.
export function sessionPoints(list) {
  const points = [...list].sort((a, b) => a.start_time_ms - b.start_time_ms);
  return [points.map((e) => e.start_time_ms / 1000), points.map((e) => e.duration_ms / 1000)];
}
