// The Logs tab: newest first, at most 50 rows of each priority; debug rows
// (priority 0) only behind their check box.

const LOG_ROWS_PER_PRIORITY = 50;

function addLogRow(message, priority) {
  const level = Number.isInteger(priority) ? priority : 1;
  const placeholder = $('logs-placeholder');
  if (placeholder) placeholder.remove();
  const row = document.createElement('tr');
  row.className = 'priority-' + level;
  const time = document.createElement('td');
  time.className = 'tov-log-time';
  time.textContent = new Date().toLocaleTimeString();
  const text = document.createElement('td');
  text.className = 'tov-log-message';
  text.textContent = String(message);
  row.append(time, text);
  const body = $('logs-body');
  body.insertBefore(row, body.firstChild);
  if (level === 0) $('logs-show-debug').classList.remove('d-none');
  const rows = body.querySelectorAll('tr.priority-' + level);
  for (let i = LOG_ROWS_PER_PRIORITY; i < rows.length; i++) rows[i].remove();
}

function initLogs() {
  const check = $('logs-show-debug-check');
  check.addEventListener('change', () => $('pane-logs').classList.toggle('tov-show-debug', check.checked));
}
