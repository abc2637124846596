import { LockIcon, LockOpenIcon, LogOutIcon, PlusIcon, PowerIcon, RefreshCwIcon, SparklesIcon, Trash2Icon } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { ALT_LABEL, api, isKeyringFailure } from '../api.js';
import { useI18n } from '../i18n.jsx';
import { asText, isItem } from './items.js';

export function SegmentedToggle({ on, onChange, disabled, onLabel, offLabel }) {
  return (
    <div class="seg">
      <button class={on ? 'seg-btn' : 'seg-btn on'} disabled={disabled} onClick={() => onChange(false)}>
        {offLabel}
      </button>
      <button class={on ? 'seg-btn on' : 'seg-btn'} disabled={disabled} onClick={() => onChange(true)}>
        {onLabel}
      </button>
    </div>
  );
}

const LANGUAGES = [
  ['en', 'English'],
  ['vi', 'Tiếng Việt'],
];

const colour = (name) => ({ color: `var(${name})` });

function Row({ label, desc, children, class: extra }) {
  return (
    <div class={extra ? `settings-row ${extra}` : 'settings-row'}>
      <div>
        <div class="settings-row-label">{label}</div>
        {desc && <div class="settings-row-desc">{desc}</div>}
      </div>
      {children && <div class="settings-row-right">{children}</div>}
    </div>
  );
}

export function SettingsTab({ status, onChanged, onLogout }) {
  const { t, lang, setLang } = useI18n();
  const [toggleBusy, setToggleBusy] = useState(false);
  const [passphrase, setPassphraseInput] = useState('');
  const [passphraseBusy, setPassphraseBusy] = useState(false);
  const [passphraseNotStored, setPassphraseNotStored] = useState(false);
  const [prompts, setPrompts] = useState([]);
  const [formOpen, setFormOpen] = useState(false);
  const [title, setTitle] = useState('');
  const [actionKey, setActionKey] = useState('');
  const [systemPrompt, setSystemPrompt] = useState('');
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let mounted = true;
    api.listPrompts().then(
      (reply) => {
        if (mounted) setPrompts(Array.isArray(reply) ? reply : []);
      },
      () => {},
    );
    return () => {
      mounted = false;
    };
  }, []);

  // One flag for both toggles: a change of one disables the other too.
  const toggle = (command) => async (enabled) => {
    setToggleBusy(true);
    try {
      await command(enabled);
      onChanged();
    } catch {
      // the toggle keeps showing the status's value
    } finally {
      setToggleBusy(false);
    }
  };

  const savePassphrase = async () => {
    if (passphrase.trim() === '') return;
    setPassphraseBusy(true);
    setPassphraseNotStored(false);
    try {
      await api.setPassphrase(passphrase);
      setPassphraseInput('');
      onChanged();
    } catch (failure) {
      // the typed text stays for another try; the core has not taken it
      setPassphraseNotStored(isKeyringFailure(failure));
    } finally {
      setPassphraseBusy(false);
    }
  };

  const formFilled = title.trim() !== '' && actionKey.trim() !== '' && systemPrompt.trim() !== '';
  const savePrompt = async () => {
    if (!formFilled) return;
    setSaving(true);
    try {
      const created = await api.createPrompt(title, actionKey, systemPrompt);
      setPrompts((list) => [...list, created]);
      setTitle('');
      setActionKey('');
      setSystemPrompt('');
      setFormOpen(false);
    } catch {
      // the form keeps what was typed
    } finally {
      setSaving(false);
    }
  };

  const deletePrompt = (prompt) =>
    api.deletePrompt(prompt.id).then(
      () => setPrompts((list) => list.filter((p) => p !== prompt)),
      () => {},
    );

  const logOut = () => api.unpair().then(onLogout, () => {});

  const manual = status.manual_sync === true;
  const autostart = status.autostart === true;
  const hasPassphrase = status.has_passphrase === true;

  // A setting switched by one of the two toggles; its icon takes `onColour` while on.
  const toggleRow = (Icon, onColour, on, labelKey, desc, command) => (
    <Row
      label={
        <>
          <Icon size={15} style={colour(on ? onColour : '--muted')} />
          {t(labelKey)}
        </>
      }
      desc={desc}
    >
      <SegmentedToggle
        on={on}
        onChange={toggle(command)}
        disabled={toggleBusy}
        onLabel={t('settings.on')}
        offLabel={t('settings.off')}
      />
    </Row>
  );

  return (
    <section>
      <h3>{t('settings.general')}</h3>
      <div class="settings-section">
        {toggleRow(PowerIcon, '--ok', autostart, 'settings.autostart', t('settings.autostartDesc'), api.setAutostart)}
      </div>

      <h3>{t('settings.sync')}</h3>
      <div class="settings-section">
        {toggleRow(
          RefreshCwIcon,
          '--accent',
          manual,
          'settings.manualSync',
          t(manual ? 'settings.manualSyncOnDesc' : 'settings.manualSyncOffDesc'),
          api.setManualSync,
        )}
        {manual && (
          <Row
            label={
              <>
                {t('settings.manualSyncHotkey')}
                <span class="hotkey-chip">
                  <kbd>{ALT_LABEL}</kbd>
                  <kbd>S</kbd>
                </span>
              </>
            }
          >
            <button
              class="secondary btn-sm"
              disabled={status.connected !== true}
              onClick={() => api.syncNow().catch(() => {})}
            >
              <RefreshCwIcon size={13} /> {t('settings.syncNow')}
            </button>
          </Row>
        )}
      </div>

      <h3>{t('settings.language')}</h3>
      <div class="settings-section">
        <div class="settings-row">
          <div class="seg">
            {LANGUAGES.map(([code, name]) => (
              <button key={code} class={lang === code ? 'seg-btn on' : 'seg-btn'} onClick={() => setLang(code)}>
                {name}
              </button>
            ))}
          </div>
        </div>
      </div>

      <h3>{t('settings.e2eTitle')}</h3>
      <div class="settings-section">
        {hasPassphrase ? (
          <Row
            label={
              <>
                <LockIcon size={15} style={colour('--ok')} />
                {t('settings.e2eOn')}
              </>
            }
          />
        ) : (
          <Row
            label={
              <>
                <LockOpenIcon size={15} style={colour('--muted')} />
                {t('settings.e2eDisabled')}
              </>
            }
            desc={t('settings.e2eOff')}
          />
        )}
        <div class="settings-row">
          <div class="field-row" style={{ flex: 1 }}>
            <input
              type="password"
              placeholder={t('settings.passphrase')}
              value={passphrase}
              onInput={(e) => setPassphraseInput(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') savePassphrase();
              }}
            />
            <button disabled={passphraseBusy || passphrase.trim() === ''} onClick={savePassphrase}>
              {t(hasPassphrase ? 'settings.changePass' : 'settings.enableE2e')}
            </button>
          </div>
        </div>
        {passphraseNotStored && (
          <div class="settings-row">
            <p class="error">{t('settings.passphraseNotStored')}</p>
          </div>
        )}
      </div>

      <h3>
        <SparklesIcon size={11} /> {t('prompt.sectionTitle')}
      </h3>
      <div class="settings-section">
        {prompts.length === 0 && !formOpen && (
          <div class="settings-row">
            <span class="muted small">{t('prompt.empty')}</span>
          </div>
        )}
        {prompts.map((prompt, index) => (
          <div class="settings-row" key={index}>
            <div style={{ flex: 1, minWidth: 0 }}>
              <div class="settings-row-label">{isItem(prompt) ? asText(prompt.title) : ''}</div>
              <div class="settings-row-desc input-mono">{isItem(prompt) ? asText(prompt.action_key) : ''}</div>
            </div>
            <div class="settings-row-right">
              <button class="ghost btn-sm" onClick={() => deletePrompt(prompt)}>
                <Trash2Icon size={13} style={colour('--danger')} />
              </button>
            </div>
          </div>
        ))}
        {formOpen ? (
          <div class="settings-row col">
            <input
              type="text"
              placeholder={t('prompt.titlePlaceholder')}
              value={title}
              onInput={(e) => setTitle(e.currentTarget.value)}
            />
            <input
              type="text"
              class="input-mono"
              placeholder={t('prompt.keyPlaceholder')}
              value={actionKey}
              onInput={(e) => setActionKey(e.currentTarget.value)}
            />
            <textarea
              placeholder={t('prompt.systemPlaceholder')}
              value={systemPrompt}
              onInput={(e) => setSystemPrompt(e.currentTarget.value)}
            />
            <div class="field-row">
              <button disabled={saving || !formFilled} onClick={savePrompt}>
                {t('save')}
              </button>
              <button class="ghost" onClick={() => setFormOpen(false)}>
                {t('cancel')}
              </button>
            </div>
          </div>
        ) : (
          <div class="settings-row">
            <button class="ghost btn-sm" onClick={() => setFormOpen(true)}>
              <PlusIcon size={13} /> {t('prompt.add')}
            </button>
          </div>
        )}
      </div>

      <div class="spacer" />
      <button class="danger" onClick={logOut}>
        <LogOutIcon size={15} /> {t('settings.logout')}
      </button>
    </section>
  );
}
