'use strict';
// The device page: lists the account's devices (polled), pairs by code, and sends the device
// actions. Everything that came from an agent is put on the page as text, never as markup.
(() => {
    const $ = (id) => document.getElementById(id);
    const rows = new Map();  // device id -> { tr, cells, buttons }
    const viewerPage = '/Public/Remote-Viewer.html';

    async function api(method, url, body) {
        const res = await fetch(url, {
            method,
            headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
            body: body === undefined ? undefined : JSON.stringify(body),
            credentials: 'same-origin',
            cache: 'no-store',
        });
        if (res.status === 401) {
            location.assign('/Public/Sign-In.html');
            throw new Error('signed out');
        }
        let data = {};
        try {
            data = await res.json();
        } catch {
            // a reply without JSON: only the status counts
        }
        return { ok: res.ok, status: res.status, data };
    }

    function say(id, text, ok) {
        const p = $(id);
        p.textContent = text;
        p.className = ok ? 'ok' : 'error';
    }

    function element(tag, props = {}, text) {
        const el = document.createElement(tag);
        Object.assign(el, props);
        if (text !== undefined) {
            el.textContent = text;
        }
        return el;
    }

    function newRow(device) {
        const tr = document.createElement('tr');
        tr.dataset.deviceId = device.id;
        const cells = {
            name: element('td', { className: 'name' }),
            platform: element('td', { className: 'platform' }),
            status: element('td', { className: 'status' }),
            actions: element('td', { className: 'actions' }),
        };
        const connect = element('a', { className: 'button connect' }, 'Connect');
        const buttons = {
            end: element('button', { type: 'button', className: 'secondary end' }, 'End session'),
            unpair: element('button', { type: 'button', className: 'danger unpair' }, 'Unpair'),
            shutdown: element('button', { type: 'button', className: 'danger shutdown' }, 'Shut down'),
        };
        cells.actions.append(connect, buttons.end, buttons.unpair, buttons.shutdown);
        for (const [action, button] of Object.entries(buttons)) {
            button.addEventListener('click', () => act(tr.dataset.deviceId, action));
        }
        tr.append(cells.name, cells.platform, cells.status, cells.actions);
        return { tr, cells, connect, buttons };
    }

    function update(row, device) {
        row.tr.dataset.deviceName = device.name;
        row.tr.dataset.online = String(device.online);
        row.tr.dataset.session = device.session;
        row.cells.name.textContent = device.name;
        row.cells.platform.textContent = device.platform;
        const session = { waiting: ' - a viewer waits for approval', allowed: ' - in a session', none: '' }[device.session] || '';
        row.cells.status.textContent = (device.online ? 'Online' : 'Offline') + session;
        row.cells.status.className = 'status ' + (device.online ? 'online' : 'offline');
        if (device.online) {
            row.connect.href = `${viewerPage}?device=${encodeURIComponent(device.id)}`;
            row.connect.classList.remove('disabled');
            row.connect.removeAttribute('aria-disabled');
        } else {
            row.connect.removeAttribute('href');
            row.connect.classList.add('disabled');
            row.connect.setAttribute('aria-disabled', 'true');
        }
        row.buttons.end.disabled = !device.online;
        row.buttons.shutdown.disabled = !device.online;
    }

    function render(devices) {
        const seen = new Set();
        const body = $('device-rows');
        for (const device of devices) {
            seen.add(device.id);
            let row = rows.get(device.id);
            if (!row) {
                row = newRow(device);
                rows.set(device.id, row);
                body.append(row.tr);
            }
            update(row, device);
        }
        for (const [id, row] of rows) {
            if (!seen.has(id)) {
                row.tr.remove();
                rows.delete(id);
            }
        }
        $('devices').hidden = rows.size === 0;
        $('devices-empty').hidden = rows.size !== 0;
        document.body.dataset.loaded = 'true';
    }

    async function refresh() {
        try {
            const { ok, data } = await api('GET', '/api/devices');
            if (ok) {
                render(data.devices || []);
            }
        } catch {
            // the next poll tries again
        }
    }

    const labels = { end: 'Ending the session of', unpair: 'Unpaired', shutdown: 'Asked to shut down:' };

    async function act(id, action) {
        const row = rows.get(id);
        const name = row ? row.tr.dataset.deviceName : '';
        const { ok, data } = await api('POST', `/api/devices/${encodeURIComponent(id)}/${action}`, {});
        say('action-result', ok ? `${labels[action]} "${name}".` : data.error || 'That did not work.', ok);
        refresh();
    }

    $('pair-form').addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const input = $('pair-code');
        const { ok, data } = await api('POST', '/api/pair', { code: input.value });
        if (ok) {
            say('pair-result', `Paired "${data.device.name}". It is now one of your devices.`, true);
            input.value = '';
        } else {
            say('pair-result', data.error || 'Pairing did not work.', false);
        }
        refresh();
    });

    refresh();
    setInterval(refresh, 1000);
})();
