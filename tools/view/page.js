// arcsift-view's page: shows the decoded documents that the page embeds as chunks of JSON
// (see JsonChunker.h for their form) as an ARIA tree, parsing each chunk only when a row
// needs it. Archive text only ever reaches the page through textContent and properties.
(function () {
  'use strict';

  var SHOWN = 100;          // rows of a container shown at a time
  var RESULTS = 200;        // search results listed at most
  var HEX_BYTES = 1024;     // bytes of data shown as hex and text
  var PREVIEW_TEXT = 2000;  // characters of a string shown in its row
  // Rows nest in the page at most this deep: a browser slows down and then fails on deeper
  // markup, so a deeper row opens a view of the tree that starts at that row.
  var MAX_LEVEL = 150;

  // ---------- the embedded data ----------

  var parsedChunks = new Map();
  function NotYetLoaded(chunk) { this.chunk = chunk; }

  // The value held by chunk `number`; kept for the rows unless `transient`.
  function chunk(number, transient) {
    var value = parsedChunks.get(number);
    if (value !== undefined) return value;
    var element = document.getElementById('c' + number);
    if (element === null) throw new NotYetLoaded(number);
    value = JSON.parse(element.textContent);
    if (!transient) parsedChunks.set(number, value);
    return value;
  }
  function tagged(value, tag) { return Array.isArray(value) && value[0] === tag; }
  // Follows [3, K] references to the value itself.
  function resolve(value, transient) {
    while (tagged(value, 3)) value = chunk(value[1], transient);
    return value;
  }
  function isObjectForm(value) { return tagged(value, 0) || (tagged(value, 4) && value[1] === 0); }
  function isArrayForm(value) { return tagged(value, 1) || (tagged(value, 4) && value[1] === 1); }

  // The members of an object or the elements of an array, flat or in pieces.
  function Members(value, transient) {
    this.transient = transient;
    if (tagged(value, 4)) {
      this.object = value[1] === 0;
      this.pieces = value[2];
      this.offsets = [];
      var total = 0;
      for (var i = 0; i < value[3].length; i++) { this.offsets.push(total); total += value[3][i]; }
      this.length = total;
    } else {
      this.object = value[0] === 0;
      this.flat = value;
      this.length = this.object ? (value.length - 1) / 2 : value.length - 1;
    }
  }
  Members.prototype.place = function (index) {
    if (this.flat) return { part: this.flat, at: index };
    var low = 0, high = this.offsets.length - 1;
    while (low < high) {
      var middle = (low + high + 1) >> 1;
      if (this.offsets[middle] <= index) low = middle; else high = middle - 1;
    }
    return { part: chunk(this.pieces[low], this.transient), at: index - this.offsets[low] };
  };
  Members.prototype.key = function (index) {
    var p = this.place(index);
    return p.part[1 + 2 * p.at];
  };
  Members.prototype.value = function (index) {
    var p = this.place(index);
    return this.object ? p.part[2 + 2 * p.at] : p.part[1 + p.at];
  };
  // The mapping's own keys ("$" and a letter) lead an object: their indices by key.
  Members.prototype.specials = function () {
    var found = {};
    for (var i = 0; i < this.length; i++) {
      var key = this.key(i);
      if (!isMappingKey(key)) break;
      found[key] = i;
    }
    return found;
  };
  function isMappingKey(key) { return key.length > 1 && key[0] === '$' && key[1] !== '$'; }
  // A stored key as it was stored: the document gives keys beginning with "$" one more.
  function storedKey(key) { return key.slice(0, 2) === '$$' ? key.slice(1) : key; }

  function stringOf(value, transient) {
    value = resolve(value, transient);
    if (typeof value === 'string') return value;
    if (tagged(value, 5)) {
      var parts = [];
      for (var i = 0; i < value[1].length; i++) parts.push(chunk(value[1][i], transient));
      return parts.join('');
    }
    return null;
  }
  // The start of a string, without joining all of a long one.
  function stringStart(value) {
    value = resolve(value);
    if (typeof value === 'string') return { text: value, whole: true };
    if (tagged(value, 5)) return { text: chunk(value[1][0]), whole: value[1].length === 1 };
    return { text: '', whole: true };
  }
  function numberText(value) {
    if (typeof value === 'number') return String(value);
    if (tagged(value, 2)) return value[1];
    return null;
  }

  // ---------- paths ----------

  function jqPath(steps) {
    var out = '';
    for (var i = 0; i < steps.length; i++) {
      var step = steps[i];
      if (typeof step === 'number') {
        out += (out === '' ? '.' : '') + '[' + step + ']';
      } else if (/^[A-Za-z_][A-Za-z0-9_]*$/.test(step)) {
        out += '.' + step;
      } else {
        out += '.' + JSON.stringify(step);
      }
    }
    return out === '' ? '.' : out;
  }

  // ---------- values as rows ----------

  function plural(count, one, many) {
    return count.toLocaleString('en-US') + ' ' + (count === 1 ? one : many);
  }
  function base64Length(text, whole) {
    var length = Math.floor(text.length / 4) * 3;
    if (whole && text.length > 0) {
      if (text[text.length - 1] === '=') length--;
      if (text[text.length - 2] === '=') length--;
    }
    return length;
  }
  function dataLength(value) {
    value = resolve(value);
    if (typeof value === 'string') return base64Length(value, true);
    // The parts of a long data value: base64 has no escapes, so each part's length is
    // its text's, less the quotes, without parsing it.
    var total = 0, last = value[1].length - 1;
    for (var i = 0; i < last; i++) {
      var element = document.getElementById('c' + value[1][i]);
      if (element === null) throw new NotYetLoaded(value[1][i]);
      total += (element.textContent.length - 2) / 4 * 3;
    }
    return total + base64Length(chunk(value[1][last]), true);
  }

  var EPOCH_2001 = 978307200;
  // The stored seconds of a JSON date: the whole seconds of the time plus 0.F, read as the
  // nearest double to that decimal number.
  function storedSeconds(text) {
    var m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?Z$/.exec(text);
    if (!m) return null;
    var date = new Date(0);
    date.setUTCFullYear(+m[1], +m[2] - 1, +m[3]);
    date.setUTCHours(+m[4], +m[5], +m[6], 0);
    var whole = date.getTime() / 1000 - EPOCH_2001;
    var fraction = m[7] || '';
    if (fraction === '') return whole;
    if (whole >= 0) return Number(whole + '.' + fraction);
    // -5 + 0.25 is -(4 + 0.75): complement the fraction's digits.
    var digits = '', borrow = 0;
    for (var i = fraction.length - 1; i >= 0; i--) {
      var d = (i === fraction.length - 1 ? 10 : 9) - +fraction[i] - borrow;
      borrow = 0;
      if (d === 10) { d = 0; borrow = 1; }
      digits = d + digits;
    }
    var integer = -whole - 1 + borrow;
    return Number('-' + integer + '.' + digits);
  }
  function realText(seconds) {
    var text = String(seconds);
    return /[.eEnI]/.test(text) ? text : text + '.0';
  }

  var IMAGE_TYPES = [
    { type: 'image/png', magic: [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a] },
    { type: 'image/jpeg', magic: [0xff, 0xd8, 0xff] },
    { type: 'image/gif', magic: [0x47, 0x49, 0x46, 0x38] },
    { type: 'image/tiff', magic: [0x49, 0x49, 0x2a, 0x00] },
    { type: 'image/tiff', magic: [0x4d, 0x4d, 0x00, 0x2a] }
  ];
  function decodeBase64(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }
  function imageType(bytes) {
    for (var i = 0; i < IMAGE_TYPES.length; i++) {
      var magic = IMAGE_TYPES[i].magic, match = bytes.length >= magic.length;
      for (var j = 0; match && j < magic.length; j++) match = bytes[j] === magic[j];
      if (match) return IMAGE_TYPES[i].type;
    }
    return null;
  }

  // A child of a row: its label, its value in the page's form, the steps from its parent's
  // place in the JSON document to its own, and the document (scope) its "$id"s belong to.
  function child(label, raw, steps, scope, extra) {
    var made = { label: label, raw: raw, steps: steps, scope: scope };
    if (extra) for (var k in extra) made[k] = extra[k];
    return made;
  }

  // Children of a row, listed lazily: `length`, `get(i)` and `find(steps)` (the index of the
  // child whose steps begin `steps`, or -1).
  function ElementList(members, prefix, scope) {
    this.members = members; this.prefix = prefix; this.scope = scope; this.length = members.length;
  }
  ElementList.prototype.get = function (i) {
    return child('[' + i + ']', this.members.value(i), this.prefix.concat([i]), this.scope);
  };
  ElementList.prototype.find = function (steps) {
    if (!startsWith(steps, this.prefix)) return -1;
    var i = steps[this.prefix.length];
    return typeof i === 'number' && i >= 0 && i < this.length ? i : -1;
  };
  function MemberList(members, skip, scope) {
    this.members = members; this.skip = skip; this.scope = scope;
    this.length = members.length - skip;
  }
  MemberList.prototype.get = function (i) {
    var key = this.members.key(i + this.skip);
    return child(storedKey(key), this.members.value(i + this.skip), [key], this.scope, { isKey: true });
  };
  MemberList.prototype.find = function (steps) {
    if (typeof steps[0] !== 'string') return -1;
    for (var i = 0; i < this.length; i++) {
      if (this.members.key(i + this.skip) === steps[0]) return i;
    }
    return -1;
  };
  function PairList(members, scope) { this.members = members; this.scope = scope; this.length = members.length; }
  PairList.prototype.get = function (i) {
    var pair = resolve(this.members.value(i));
    return child('pair ' + i, pair, ['$pairs', i], this.scope, { pair: true });
  };
  PairList.prototype.find = function (steps) {
    if (steps[0] !== '$pairs' || typeof steps[1] !== 'number') return -1;
    return steps[1] >= 0 && steps[1] < this.length ? steps[1] : -1;
  };
  function FixedList(children) { this.children = children; this.length = children.length; }
  FixedList.prototype.get = function (i) { return this.children[i]; };
  FixedList.prototype.find = function (steps) {
    for (var i = 0; i < this.children.length; i++) {
      var own = this.children[i].steps;
      if (own.length > 0 && startsWith(steps, own)) return i;
    }
    return -1;
  };
  function startsWith(steps, prefix) {
    if (steps.length < prefix.length) return false;
    for (var i = 0; i < prefix.length; i++) if (steps[i] !== prefix[i]) return false;
    return true;
  }

  // What a row shows for a value: kind, text, children, anchor, reference.
  function describe(item) {
    var raw = item.raw, scope = item.scope;
    if (item.pair) {
      return { kind: 'pair', summary: 'key and value',
        children: new FixedList([child('key', raw[1], [0], scope), child('value', raw[2], [1], scope)]) };
    }
    if (item.bytes) return { kind: 'hex and text', bytes: item.bytes };
    var scopeHere = scope;
    if (tagged(raw, 3) && item.nested) scopeHere = raw[1];
    var value = resolve(raw);
    if (value === null) return { kind: 'null', text: 'null', valueClass: 'number' };
    if (value === true || value === false) return { kind: 'boolean', text: String(value), valueClass: 'number' };
    if (typeof value === 'number') return { kind: 'integer', text: String(value), valueClass: 'number' };
    if (typeof value === 'string' || tagged(value, 5)) {
      var start = stringStart(value);
      var shown = start.text.length > PREVIEW_TEXT ? start.text.slice(0, PREVIEW_TEXT) : start.text;
      var cut = !start.whole || shown.length < start.text.length;
      return { kind: 'string', text: shown + (cut ? '\u2026' : ''), valueClass: 'string',
        title: cut ? 'a long string: the start is shown' : null };
    }
    if (tagged(value, 2)) {
      var integer = !/[.eE]/.test(value[1]);
      return { kind: integer ? 'integer' : 'real', text: value[1], valueClass: 'number' };
    }
    if (isArrayForm(value)) {
      var elements = new Members(value);
      return { kind: 'array', summary: plural(elements.length, 'element', 'elements'),
        children: new ElementList(elements, [], scopeHere) };
    }
    if (!isObjectForm(value)) return { kind: 'unknown', text: '' };
    var members = new Members(value);
    var special = members.specials();
    var id = special.$id !== undefined ? members.value(special.$id) : undefined;
    function of(key) { return members.value(special[key]); }
    if (special.$ref !== undefined) return { kind: 'ref', ref: of('$ref'), scope: scopeHere };
    if (special.$class !== undefined) {
      var skip = (special.$id !== undefined ? 1 : 0) + 1;
      var keys = new MemberList(members, skip, scopeHere);
      return { kind: 'object', className: stringOf(of('$class')) || '', id: id,
        summary: plural(keys.length, 'key', 'keys'), children: keys };
    }
    if (special.$array !== undefined) {
      var array = new Members(resolve(of('$array')));
      return { kind: 'array', id: id, summary: plural(array.length, 'element', 'elements'),
        children: new ElementList(array, ['$array'], scopeHere) };
    }
    if (special.$pairs !== undefined) {
      var pairs = new Members(resolve(of('$pairs')));
      return { kind: 'dictionary', id: id, summary: plural(pairs.length, 'entry', 'entries'),
        children: new PairList(pairs, scopeHere) };
    }
    if (special.$set !== undefined || special.$orderedSet !== undefined) {
      var name = special.$set !== undefined ? '$set' : '$orderedSet';
      var set = new Members(resolve(of(name)));
      return { kind: name.slice(1), id: id, summary: plural(set.length, 'member', 'members'),
        children: new ElementList(set, [name], scopeHere) };
    }
    if (special.$date !== undefined) {
      var when = resolve(of('$date'));
      if (typeof when === 'string') {
        var seconds = storedSeconds(when);
        return { kind: 'date', text: when.replace('T', ' ').replace('Z', ' UTC'), valueClass: 'number',
          title: seconds === null ? null : 'stored: ' + realText(seconds) + ' s since 2001-01-01 00:00:00 UTC' };
      }
      return { kind: 'date', text: numberText(when) + ' s since 2001-01-01 00:00:00 UTC', valueClass: 'number',
        title: 'outside the years 1 to 9999' };
    }
    if (special.$data !== undefined) {
      var length = dataLength(of('$data'));
      var extras = [child('bytes', null, [], scopeHere, { bytes: of('$data') })];
      if (special.$plist !== undefined) {
        extras.push(child('property list', of('$plist'), ['$plist'], scopeHere, { nested: true }));
      }
      return { kind: 'data', id: id, summary: plural(length, 'byte', 'bytes') +
        (special.$plist !== undefined ? ', a property list' : ''), children: new FixedList(extras) };
    }
    if (special.$real !== undefined) return { kind: 'real', text: stringOf(of('$real')), valueClass: 'number' };
    if (special.$uuid !== undefined) return { kind: 'uuid', text: stringOf(of('$uuid')), valueClass: 'string' };
    if (special.$url !== undefined) {
      var relative = resolve(of('$url'));
      var text = relative === null ? 'null' : stringOf(relative);
      var info = { kind: 'url', id: id, text: text, valueClass: 'string' };
      if (special.$base !== undefined) {
        info.children = new FixedList([child('base', of('$base'), ['$base'], scopeHere)]);
        info.summary = null;
      }
      return info;
    }
    if (special.$uid !== undefined) return { kind: 'uid', text: numberText(resolve(of('$uid'))), valueClass: 'number' };
    if (special.$classObject !== undefined) {
      return { kind: 'class', text: stringOf(of('$classObject')), valueClass: 'string' };
    }
    if (special.$object !== undefined) return { kind: 'object', text: stringOf(of('$object')), valueClass: 'string' };
    var entries = new MemberList(members, special.$id !== undefined ? 1 : 0, scopeHere);
    return { kind: 'dictionary', id: id, summary: plural(entries.length, 'entry', 'entries'), children: entries };
  }

  // ---------- the tree ----------

  var rowState = new WeakMap();
  var files = [];
  var focusedRow = null;
  var pending = [];  // rows whose chunks come later in the page

  function element(tag, className, text) {
    var made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined && text !== null) made.textContent = text;
    return made;
  }

  function makeRow(file, parent, item, level, position, count) {
    var row = element('div');
    row.setAttribute('role', 'treeitem');
    row.setAttribute('aria-level', String(level));
    if (position !== undefined) {
      row.setAttribute('aria-posinset', String(position + 1));
      row.setAttribute('aria-setsize', String(count));
    }
    row.tabIndex = -1;
    var state = { file: file, parent: parent, item: item, level: level, info: null, group: null,
      start: 0, end: 0, rows: new Map() };
    rowState.set(row, state);
    var line = element('div', 'line');
    row.appendChild(line);
    var twisty = element('span', 'twisty');
    line.appendChild(twisty);
    if (item.label !== null && item.label !== undefined) {
      line.appendChild(element('span', 'key', item.label));
    }
    var info;
    try {
      info = describe(item);
    } catch (error) {
      if (!(error instanceof NotYetLoaded)) throw error;
      line.appendChild(element('span', 'note', 'loading\u2026'));
      pending.push(row);
      return row;
    }
    fillRow(row, state, line, info);
    return row;
  }

  function fillRow(row, state, line, info) {
    state.info = info;
    var label = info.kind;
    if (info.kind === 'object' && info.className !== undefined) {
      line.appendChild(element('span', 'kind class', info.className));
    } else {
      line.appendChild(element('span', 'kind', label));
    }
    if (info.kind === 'ref') {
      var link = element('a', 'ref', '\u2192 #' + info.ref);
      link.title = 'written in full elsewhere: follow the link';
      link.addEventListener('click', function (event) { event.stopPropagation(); follow(row); });
      line.appendChild(link);
    } else if (info.bytes !== undefined) {
      showBytes(row, info.bytes);
    } else if (info.text !== undefined && info.text !== null) {
      var value = element('span', 'value ' + (info.valueClass || ''), info.text);
      if (info.title) value.title = info.title;
      line.appendChild(value);
    }
    if (info.summary) line.appendChild(element('span', 'value summary', info.summary));
    if (info.id !== undefined) {
      var anchor = element('span', 'anchor', '#' + info.id);
      anchor.title = 'anchored: written in full here, $ref ' + info.id + ' elsewhere';
      line.appendChild(anchor);
      row.dataset.id = String(info.id);
    }
    if (info.children && info.children.length > 0) row.setAttribute('aria-expanded', 'false');
  }

  function showBytes(row, raw) {
    var value = resolve(raw);
    var first = typeof value === 'string' ? value : chunk(value[1][0]);
    var head = first.slice(0, Math.ceil(HEX_BYTES / 3) * 4);
    var bytes = decodeBase64(head.length % 4 === 0 ? head : head.slice(0, head.length - head.length % 4));
    var total = dataLength(raw);
    var shown = Math.min(bytes.length, HEX_BYTES);
    var lines = [];
    for (var offset = 0; offset < shown; offset += 16) {
      var hex = '', text = '';
      for (var i = offset; i < offset + 16; i++) {
        if (i < shown) {
          hex += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16) + ' ';
          text += bytes[i] >= 0x20 && bytes[i] < 0x7f ? String.fromCharCode(bytes[i]) : '.';
        } else {
          hex += '   ';
        }
        if (i === offset + 7) hex += ' ';
      }
      lines.push(('0000000' + offset.toString(16)).slice(-8) + '  ' + hex + ' |' + text + '|');
    }
    if (total > shown) lines.push('\u2026 ' + plural(total - shown, 'more byte', 'more bytes'));
    var box = element('div', 'preview');
    var type = imageType(bytes);
    if (type !== null) {
      var image = element('img');
      image.alt = type + ' image, ' + plural(total, 'byte', 'bytes');
      image.addEventListener('error', function () {
        image.replaceWith(element('span', 'note', type + ': this browser does not show the image'));
      });
      if (typeof value === 'string') {
        image.src = 'data:' + type + ';base64,' + value;
      } else {
        var parts = [];
        for (var p = 0; p < value[1].length; p++) parts.push(decodeBase64(chunk(value[1][p])));
        image.src = URL.createObjectURL(new Blob(parts, { type: type }));
      }
      box.appendChild(image);
    }
    box.appendChild(element('div', 'hex', lines.join('\n')));
    row.appendChild(box);
  }

  function childrenOf(state) { return state.info && state.info.children ? state.info.children : null; }

  function expand(row) {
    var state = rowState.get(row);
    var list = childrenOf(state);
    if (!list || list.length === 0) return;
    if (state.level >= MAX_LEVEL) {
      var top = reroot(row);
      expand(top);
      focusRow(top);
      return;
    }
    if (!state.group) {
      state.group = element('div');
      state.group.setAttribute('role', 'group');
      row.appendChild(state.group);
      try {
        showRange(row, 0, Math.min(list.length, SHOWN));
      } catch (error) {
        if (!(error instanceof NotYetLoaded)) throw error;
        // The rest of the page is still being read: unfold once it is.
        state.group.remove();
        state.group = null;
        document.addEventListener('DOMContentLoaded', function () { expand(row); });
        return;
      }
    }
    row.setAttribute('aria-expanded', 'true');
  }
  function collapse(row) {
    if (row.getAttribute('aria-expanded') === 'true') row.setAttribute('aria-expanded', 'false');
  }
  function toggle(row) {
    if (row.getAttribute('aria-expanded') === 'true') collapse(row); else expand(row);
  }

  // Shows children [start, end) of an expanded row, with controls for the rest; the
  // controls add rows to the window without drawing again the rows already there.
  function showRange(row, start, end) {
    var state = rowState.get(row);
    state.group.textContent = '';
    state.rows = new Map();
    state.start = start;
    state.end = start;
    state.earlier = state.later = null;
    addRows(row, start, end);
    updateControls(row);
  }
  function addRows(row, from, to) {
    var state = rowState.get(row);
    var list = childrenOf(state);
    var fragment = document.createDocumentFragment();
    for (var i = from; i < to; i++) {
      var made = makeRow(state.file, row, list.get(i), state.level + 1, i, list.length);
      state.rows.set(i, made);
      fragment.appendChild(made);
    }
    if (from < state.start) {
      state.group.insertBefore(fragment, state.earlier ? state.earlier.nextSibling : state.group.firstChild);
      state.start = from;
    } else {
      state.group.insertBefore(fragment, state.later);
      state.end = to;
    }
  }
  function updateControls(row) {
    var state = rowState.get(row);
    var list = childrenOf(state);
    if (state.earlier) { state.earlier.remove(); state.earlier = null; }
    if (state.later) { state.later.remove(); state.later = null; }
    if (state.start > 0) {
      state.earlier = control(row, 'show ' + plural(Math.min(state.start, SHOWN), 'earlier row', 'earlier rows') +
        ' (' + state.start.toLocaleString('en-US') + ' before)', function () {
        var focusAt = state.start - 1;
        addRows(row, Math.max(0, state.start - SHOWN), state.start);
        updateControls(row);
        focusRow(state.rows.get(focusAt));
      });
      state.group.insertBefore(state.earlier, state.group.firstChild);
    }
    if (state.end < list.length) {
      var left = list.length - state.end;
      state.later = control(row, 'show ' + plural(Math.min(left, SHOWN), 'more row', 'more rows') +
        ' (' + left.toLocaleString('en-US') + ' left)', function () {
        var focusAt = state.end;
        addRows(row, state.end, Math.min(list.length, state.end + SHOWN));
        updateControls(row);
        focusRow(state.rows.get(focusAt));
      });
      state.group.appendChild(state.later);
    }
  }
  function control(parent, text, action) {
    var row = element('div', 'control');
    row.setAttribute('role', 'treeitem');
    row.tabIndex = -1;
    var line = element('div', 'line');
    line.appendChild(element('span', 'twisty'));
    line.appendChild(element('span', null, text));
    row.appendChild(line);
    rowState.set(row, { control: action, parent: parent, level: rowState.get(parent).level + 1 });
    return row;
  }
  // The row of child `index` of an expanded row, shown if it was not.
  function showChild(row, index) {
    var state = rowState.get(row);
    expand(row);
    if (!state.rows.has(index)) {
      var list = childrenOf(state);
      var start = Math.max(0, index - SHOWN / 2);
      showRange(row, start, Math.min(list.length, start + SHOWN));
    }
    return state.rows.get(index);
  }

  // The steps from the document's root to a row's place.
  function stepsOf(row) {
    var parts = [];
    for (var r = row; r; r = rowState.get(r).parent) {
      parts.push(rowState.get(r).item.steps);
      if (rowState.get(r).baseSteps) parts.push(rowState.get(r).baseSteps);
    }
    var steps = [];
    for (var i = parts.length - 1; i >= 0; i--) steps = steps.concat(parts[i]);
    return steps;
  }

  // A view of a file's tree that starts at `row`, for rows nested deeper than the page
  // nests them; the view it replaces comes back with the bar's Up button.
  function reroot(row) {
    var state = rowState.get(row), file = state.file;
    var steps = stepsOf(row);
    var top = makeRow(file, null, state.item, 1);
    rowState.get(top).baseSteps = steps.slice(0, steps.length - state.item.steps.length);
    file.views.push(file.tree.firstElementChild);
    file.tree.replaceChildren(top);
    updateDeepBar(file, steps);
    return top;
  }
  function restoreTop(file) {
    if (file.views.length === 0) return;
    file.tree.replaceChildren(file.views[0]);
    file.views = [];
    updateDeepBar(file, null);
  }
  function updateDeepBar(file, steps) {
    file.deepBar.hidden = file.views.length === 0;
    if (steps) file.deepText.textContent = 'This view of the tree starts deep down, at ' + shortPath(jqPath(steps));
  }
  function shortPath(path) { return path.length > 160 ? path.slice(0, 70) + ' \u2026 ' + path.slice(-80) : path; }

  function focusRow(row) {
    if (!row) return;
    if (focusedRow && focusedRow !== row) focusedRow.tabIndex = -1;
    focusedRow = row;
    row.tabIndex = 0;
    row.focus();
    var state = rowState.get(row);
    var pathText = '';
    if (state && state.item) {
      pathText = jqPath(stepsOf(row));
      row.dataset.path = pathText;
    }
    document.getElementById('path').textContent = pathText;
    document.getElementById('copy').disabled = pathText === '';
  }

  function visibleRows(tree) {
    var all = tree.querySelectorAll('[role=treeitem]');
    var shown = [];
    for (var i = 0; i < all.length; i++) {
      var hidden = false;
      for (var up = all[i].parentElement; up && up !== tree; up = up.parentElement) {
        if (up.getAttribute('role') === 'treeitem' && up.getAttribute('aria-expanded') !== 'true') { hidden = true; break; }
      }
      if (!hidden) shown.push(all[i]);
    }
    return shown;
  }

  // The rows next to a row as the tree shows them, found from the row's place, not by
  // listing the tree.
  function isRow(element) { return element !== null && element.getAttribute('role') === 'treeitem'; }
  function childRows(row, last) {
    if (row.getAttribute('aria-expanded') !== 'true') return null;
    var group = rowState.get(row).group;
    var child = group ? (last ? group.lastElementChild : group.firstElementChild) : null;
    while (child !== null && !isRow(child)) child = last ? child.previousElementSibling : child.nextElementSibling;
    return child;
  }
  function siblingRow(row, before) {
    var sibling = before ? row.previousElementSibling : row.nextElementSibling;
    while (sibling !== null && !isRow(sibling)) sibling = before ? sibling.previousElementSibling : sibling.nextElementSibling;
    return sibling;
  }
  function parentRow(row) {
    var group = row.parentElement;
    return group && group.getAttribute('role') === 'group' ? group.parentElement : null;
  }
  function nextRow(row) {
    var child = childRows(row, false);
    if (child) return child;
    for (var at = row; at; at = parentRow(at)) {
      var sibling = siblingRow(at, false);
      if (sibling) return sibling;
    }
    return null;
  }
  function previousRow(row) {
    var sibling = siblingRow(row, true);
    if (!sibling) return parentRow(row);
    for (var last = childRows(sibling, true); last; last = childRows(sibling, true)) sibling = last;
    return sibling;
  }

  function activate(row) {
    var state = rowState.get(row);
    if (state.control) { state.control(); return; }
    if (state.info && state.info.kind === 'ref') { follow(row); return; }
    toggle(row);
  }

  function onKey(event) {
    var row = event.target.closest('[role=treeitem]');
    if (!row) return;
    var tree = event.currentTarget;
    var state = rowState.get(row);
    var rows;
    switch (event.key) {
      case 'ArrowDown':
        focusRow(nextRow(row));
        break;
      case 'ArrowUp':
        focusRow(previousRow(row));
        break;
      case 'Home':
      case 'End':
        rows = visibleRows(tree);
        focusRow(rows[event.key === 'Home' ? 0 : rows.length - 1]);
        break;
      case 'ArrowRight':
        if (row.getAttribute('aria-expanded') === 'false') {
          expand(row);
        } else if (row.getAttribute('aria-expanded') === 'true') {
          var first = rowState.get(row).group.querySelector('[role=treeitem]');
          if (first) focusRow(first);
        }
        break;
      case 'ArrowLeft':
        if (row.getAttribute('aria-expanded') === 'true') collapse(row);
        else focusRow(parentRow(row));
        break;
      case 'Enter':
      case ' ':
        activate(row);
        break;
      default:
        return;
    }
    event.preventDefault();
  }

  function onClick(event) {
    var row = event.target.closest('[role=treeitem]');
    if (!row) return;
    var state = rowState.get(row);
    focusRow(row);
    if (state.control) { state.control(); return; }
    if (event.target.closest('.twisty') && state.info && state.info.children) toggle(row);
  }
  function onDoubleClick(event) {
    var row = event.target.closest('[role=treeitem]');
    if (!row || !event.target.closest('.line')) return;
    var state = rowState.get(row);
    if (state.info && state.info.children) toggle(row);
  }

  // ---------- identity: following a reference ----------

  function fileIndex(file) {
    if (!file.ids) {
      var index = chunk(file.meta.index, true);
      file.ids = new Map();
      for (var i = 0; i + 2 < index[0].length; i += 3) {
        file.ids.set(index[0][i] + ':' + index[0][i + 1], index[0][i + 2]);
      }
      file.parents = new Map();
      for (var j = 0; j + 1 < index[1].length; j += 2) file.parents.set(index[1][j], index[1][j + 1]);
    }
    return file;
  }
  // Walks a chunk's value for the first place that `match` accepts: its steps, with the
  // indices of the top level counted from `offset` (a piece of an array).
  function findIn(value, offset, match) {
    var stack = [{ value: value, steps: [], top: true }];
    while (stack.length > 0) {
      var at = stack.pop();
      var v = at.value;
      if (match(v)) return at.steps;
      if (tagged(v, 0)) {
        for (var i = v.length - 2; i >= 1; i -= 2) stack.push({ value: v[i + 1], steps: at.steps.concat([v[i]]) });
      } else if (tagged(v, 1)) {
        for (var e = v.length - 1; e >= 1; e--) {
          stack.push({ value: v[e], steps: at.steps.concat([e - 1 + (at.top ? offset : 0)]) });
        }
      }
    }
    return null;
  }
  // The steps from the document's root to the value that chunk `number` holds, and the
  // index its elements start from: up the chain of parents, then down it, without
  // recursion however deep the chunks nest.
  function placeOfChunk(file, number) {
    var chain = [];
    for (var at = number; at !== file.meta.root; at = file.parents.get(at)) {
      if (at === undefined) return null;
      chain.push(at);
    }
    var place = { steps: [], offset: 0 };
    for (var i = chain.length - 1; i >= 0; i--) {
      var inner = chain[i];
      var parentValue = chunk(file.parents.get(inner), true);
      if (tagged(parentValue, 4)) {
        var piece = parentValue[2].indexOf(inner), offset = 0;
        for (var p = 0; p < piece; p++) offset += parentValue[3][p];
        place = { steps: place.steps, offset: parentValue[1] === 1 ? offset : 0 };
        continue;
      }
      var steps = findIn(parentValue, place.offset, function (v) { return tagged(v, 3) && v[1] === inner; });
      if (steps === null) return null;
      place = { steps: place.steps.concat(steps), offset: 0 };
    }
    return place;
  }
  function placeOfId(file, scope, id) {
    fileIndex(file);
    var number = file.ids.get(scope + ':' + id);
    if (number === undefined) return null;
    var place = placeOfChunk(file, number);
    if (place === null) return null;
    var steps = findIn(chunk(number, true), place.offset, function (v) {
      if (!tagged(v, 0)) return false;
      for (var i = 1; i + 1 < v.length && isMappingKey(v[i]); i += 2) {
        if (v[i] === '$id') return v[i + 1] === id;
      }
      return false;
    });
    return steps === null ? null : place.steps.concat(steps);
  }

  var backStack = [];
  function follow(row) {
    var state = rowState.get(row);
    var steps = placeOfId(state.file, state.info.scope, state.info.ref);
    if (steps === null) return;
    backStack.push({ file: state.file, steps: stepsOf(row) });
    document.getElementById('back').disabled = false;
    try { history.pushState({ arcsiftBack: backStack.length }, ''); } catch (error) { /* no history here */ }
    reveal(state.file, steps, true);
  }
  function goBack() {
    var last = backStack.pop();
    document.getElementById('back').disabled = backStack.length === 0;
    if (last) reveal(last.file, last.steps, false);
  }

  // Opens the tree down to the row at `steps` and focuses it.
  function reveal(file, steps, highlight) {
    restoreTop(file);
    var row = file.rootRow;
    var rest = steps;
    while (rest.length > 0) {
      if (rowState.get(row).level >= MAX_LEVEL) row = reroot(row);
      var state = rowState.get(row);
      var list = childrenOf(state);
      if (!list) break;
      var index = list.find(rest);
      if (index < 0) break;
      var consumed = list.get(index).steps.length;
      row = showChild(row, index);
      rest = rest.slice(consumed);
    }
    var marked = document.querySelectorAll('.highlight');
    for (var i = 0; i < marked.length; i++) marked[i].classList.remove('highlight');
    if (highlight) row.classList.add('highlight');
    focusRow(row);
    row.scrollIntoView({ block: 'center' });
    return row;
  }

  // ---------- search ----------

  function search(query, field) {
    var needle = query.toLowerCase();
    var results = [];
    var more = false;
    function matches(text) { return text !== null && text.toLowerCase().indexOf(needle) >= 0; }
    for (var f = 0; f < files.length && !more; f++) {
      var file = files[f];
      if (!file.rootRow) continue;
      // Linked steps, so that each value costs one entry however deep it is.
      var stack = [{ value: { tag: 3, number: file.meta.root }, path: null, offset: 0 }];
      while (stack.length > 0) {
        if (results.length >= RESULTS) { more = true; break; }
        var at = stack.pop();
        var v = at.value;
        if (v && v.tag === 3) v = chunk(v.number, true);
        if (tagged(v, 3)) { stack.push({ value: { tag: 3, number: v[1] }, path: at.path, offset: at.offset }); continue; }
        var found = null;
        if (typeof v === 'string') {
          if (field !== 'key' && field !== 'class' && matches(v)) found = v;
        } else if (typeof v === 'number' || tagged(v, 2)) {
          if ((field === 'value' || field === 'any') && matches(numberText(v))) found = numberText(v);
        } else if (tagged(v, 5)) {
          for (var p = v[1].length - 1; p >= 0; p--) stack.push({ value: { tag: 3, number: v[1][p] }, path: at.path, offset: 0 });
        } else if (tagged(v, 4)) {
          var base = 0, starts = [];
          for (var q = 0; q < v[2].length; q++) { starts.push(base); base += v[3][q]; }
          for (var r = v[2].length - 1; r >= 0; r--) {
            stack.push({ value: { tag: 3, number: v[2][r] }, path: at.path, offset: v[1] === 1 ? starts[r] : 0 });
          }
        } else if (tagged(v, 1)) {
          for (var e = v.length - 1; e >= 1; e--) {
            stack.push({ value: v[e], path: { parent: at.path, step: e - 1 + at.offset }, offset: 0 });
          }
        } else if (tagged(v, 0)) {
          for (var m = v.length - 2; m >= 1; m -= 2) {
            var key = v[m];
            var memberPath = { parent: at.path, step: key };
            if (key === '$class' || key === '$classObject' || key === '$object') {
              if ((field === 'class' || field === 'any') && matches(stringOf(v[m + 1], true))) {
                results.push({ file: file, path: at.path, text: stringOf(v[m + 1], true), what: 'class' });
              }
              continue;
            }
            if (key === '$id' || key === '$ref' || key === '$uid') continue;
            if (!isMappingKey(key) && (field === 'key' || field === 'any') && matches(storedKey(key))) {
              results.push({ file: file, path: memberPath, text: storedKey(key), what: 'key' });
            }
            if (key === '$data') continue;
            stack.push({ value: v[m + 1], path: memberPath, offset: 0 });
          }
        }
        if (found !== null) results.push({ file: file, path: at.path, text: found, what: 'value' });
      }
    }
    return { results: results, more: more };
  }
  function stepsOfLinked(path) {
    var steps = [];
    for (var p = path; p; p = p.parent) steps.push(p.step);
    return steps.reverse();
  }
  // A search result's place is a place in the JSON; the row that shows it is the nearest
  // row at or above it (a date's row shows its "$date" string, a URL's its "$url").
  function rowSteps(steps) {
    var last = steps[steps.length - 1];
    if (typeof last === 'string' && isMappingKey(last) && last !== '$plist' && last !== '$base') return steps.slice(0, -1);
    return steps;
  }

  function showResults(query, field) {
    var box = document.getElementById('results');
    box.textContent = '';
    box.hidden = false;
    if (query === '') { box.hidden = true; return; }
    var found = search(query, field);
    var heading = element('div', null, (found.more ? 'the first ' : '') +
      plural(found.results.length, 'result', 'results') + ' for \u201c' + query + '\u201d');
    box.appendChild(heading);
    var list = element('ol');
    found.results.forEach(function (result) {
      var steps = rowSteps(stepsOfLinked(result.path));
      var item = element('li');
      var button = element('button', 'result', shortPath(jqPath(steps)));
      button.type = 'button';
      button.addEventListener('click', function () { reveal(result.file, steps, true); });
      item.appendChild(button);
      if (files.length > 1) item.appendChild(element('span', 'snippet', result.file.meta.name));
      item.appendChild(element('span', 'snippet', result.what + ': ' + result.text.slice(0, 120)));
      list.appendChild(item);
    });
    box.appendChild(list);
  }

  // ---------- files ----------

  function renderFile(block) {
    var meta = JSON.parse(block.textContent);
    var file = { meta: meta, rootRow: null };
    files.push(file);
    var section = element('section', 'file');
    var heading = element('h2');
    heading.appendChild(element('span', 'name', meta.name));
    var failed = meta.status !== 0;
    heading.appendChild(element('span', 'status' + (failed ? ' failed' : ''), failed ? 'status ' + meta.status : 'decoded'));
    section.appendChild(heading);
    document.getElementById('files').appendChild(section);
    if (failed) {
      section.appendChild(element('p', 'error', meta.message));
      return;
    }
    var tree = element('div');
    tree.setAttribute('role', 'tree');
    tree.setAttribute('aria-label', meta.name);
    tree.addEventListener('keydown', onKey);
    tree.addEventListener('click', onClick);
    tree.addEventListener('dblclick', onDoubleClick);
    // Every row's path on hover too, worked out when the pointer first reaches the row.
    tree.addEventListener('mouseover', function (event) {
      var line = event.target.closest('.line');
      var row = line && line.parentElement;
      var state = row && rowState.get(row);
      if (state && state.item && !line.title) line.title = 'jq path: ' + jqPath(stepsOf(row));
    });
    var deepBar = element('p', 'deep');
    deepBar.hidden = true;
    var deepText = element('span');
    var up = element('button', null, 'Up');
    up.type = 'button';
    up.addEventListener('click', function () {
      file.tree.replaceChildren(file.views.pop());
      updateDeepBar(file, null);
      var shown = file.tree.querySelector('[role=treeitem]');
      if (shown) focusRow(shown);
    });
    deepBar.appendChild(deepText);
    deepBar.appendChild(document.createTextNode(' '));
    deepBar.appendChild(up);
    section.appendChild(deepBar);
    section.appendChild(tree);
    file.tree = tree;
    file.views = [];
    file.deepBar = deepBar;
    file.deepText = deepText;
    var root = makeRow(file, null, child(meta.keyed ? 'archive' : 'property list', [3, meta.root], [], meta.root), 1);
    file.rootRow = root;
    tree.appendChild(root);
    expand(root);
    if (!focusedRow) { focusedRow = root; root.tabIndex = 0; }
  }

  var rendered = new WeakSet();
  function renderPresentFiles() {
    var blocks = document.querySelectorAll('script.arcsift-file');
    for (var i = 0; i < blocks.length; i++) {
      if (rendered.has(blocks[i])) continue;
      rendered.add(blocks[i]);
      renderFile(blocks[i]);
    }
  }

  function start() {
    renderPresentFiles();
    requestAnimationFrame(function () { window.arcsiftFirstRows = performance.now(); });
    document.addEventListener('DOMContentLoaded', function () {
      renderPresentFiles();
      var waiting = pending;
      pending = [];
      waiting.forEach(function (row) {
        var state = rowState.get(row);
        var fresh = makeRow(state.file, state.parent, state.item, state.level);
        row.replaceWith(fresh);
        var parentState = state.parent ? rowState.get(state.parent) : null;
        if (parentState) parentState.rows.forEach(function (r, i) { if (r === row) parentState.rows.set(i, fresh); });
        if (!state.parent) { files.forEach(function (f) { if (f.rootRow === row) { f.rootRow = fresh; expand(fresh); } }); }
      });
      document.documentElement.dataset.ready = 'true';
    });
    document.getElementById('search').addEventListener('submit', function (event) {
      event.preventDefault();
      showResults(document.getElementById('query').value, document.getElementById('field').value);
    });
    document.getElementById('back').addEventListener('click', function () {
      if (history.state && history.state.arcsiftBack) history.back(); else goBack();
    });
    window.addEventListener('popstate', function () { goBack(); });
    document.getElementById('copy').addEventListener('click', function () {
      var text = document.getElementById('path').textContent;
      if (navigator.clipboard && navigator.clipboard.writeText) {
        navigator.clipboard.writeText(text).catch(function () { selectPath(); });
      } else {
        selectPath();
      }
    });
  }
  function selectPath() {
    var range = document.createRange();
    range.selectNodeContents(document.getElementById('path'));
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }

  start();
})();
