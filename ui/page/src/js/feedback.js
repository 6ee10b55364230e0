// The Feedback tab: one survey question as two exclusive choices, the comments,
// and the request the native side uploads.

const SURVEY = {
  happy: { title: 'Overall satisfaction', question: '24f5c290039e5b0a2fd17bfcdb8d3108', answer: 0 },
  sad: { title: 'Overall satisfaction', question: '24f5c290039e5b0a2fd17bfcdb8d3108', answer: 1 },
};

const feedback = {
  choice: null,

  init() {
    document.querySelectorAll('.tov-survey-choice').forEach(button => {
      button.addEventListener('click', () => this.choose(button.dataset.choice));
    });
    $('feedback-form').addEventListener('submit', event => {
      event.preventDefault();
      this.submit();
    });
  },

  choose(choice) {
    this.choice = choice;
    document.querySelectorAll('.tov-survey-choice').forEach(button => {
      const chosen = button.dataset.choice === choice;
      button.classList.toggle('active', chosen);
      button.setAttribute('aria-pressed', chosen ? 'true' : 'false');
    });
  },

  submit() {
    const request = {
      responses: this.choice ? [SURVEY[this.choice]] : [],
      feedback: $('feedback-comments').value,
      email: $('feedback-email').value,
      sendDiagnosticInfo: $('feedback-diagnostic').checked,
    };
    showTab('connection');
    this.clear();
    HtmlCtrlInterface_SendFeedback(JSON.stringify(request));
    showCornerAlert(i18n.t('feedback#success-message'));
  },

  clear() {
    this.choose(null);
    $('feedback-comments').value = '';
    $('feedback-email').value = '';
    $('feedback-diagnostic').checked = true;
  },
};
