// What a tester does in a row, handled once for all rows: a status clicked, a
// field typed in, entered or left, a conflict decided, a failed save retried,
// and the row moved to. Each becomes a change of the row's model (saving.js);
// the drawing follows from the model's announcement.
import { $ } from './base.js';
import { rowOf, fieldOf, setFocused, toggleSteps } from './rows.js';
import { edited, schedulePauseSave, setStatus, resolveConflict, save } from './saving.js';
import { setCurrent } from './navigation.js';
import { toggleCaseHistory } from './history.js';

const stages = $('stages');
stages.addEventListener('click', e => {
  const row = rowOf(e.target); if (!row) return;
  // A conflict's choice or a retry redraws the part of the row that held its
  // button, so the row is not moved to.
  const action = e.target.closest('button[data-action]');
  if (action) {
    if (action.dataset.action === 'retry') save(row);
    else if (action.dataset.action === 'steps') toggleSteps(row);
    else if (action.dataset.action === 'history') toggleCaseHistory(row);
    else resolveConflict(row, action.dataset.field, action.dataset.action);
    return;
  }
  // The row is the current one before its status is drawn, so that a status
  // chosen here does not fold the steps away under the tester's hand.
  setCurrent(row, false);
  const b = e.target.closest('.status-buttons button');
  if (b) setStatus(row, b.dataset.word);
});
stages.addEventListener('input', e => {
  const row = rowOf(e.target), field = row && fieldOf(row, e.target); if (!field) return;
  edited(row, field, e.target.value); schedulePauseSave(row);
});
stages.addEventListener('focusin', e => {
  const row = rowOf(e.target); if (!row) return;
  const field = fieldOf(row, e.target);
  if (field) setFocused(row, field);
  setCurrent(row, false);
});
// A field is taken as it holds it when left, however fast it is left.
stages.addEventListener('focusout', e => {
  const row = rowOf(e.target), field = row && fieldOf(row, e.target); if (!field) return;
  if (e.target.value !== row.value[field]) edited(row, field, e.target.value);
  setFocused(row, ''); if (row.mine.size) save(row);
});
