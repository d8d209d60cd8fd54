// Put into a copy of a level page (the orlo-level and orlo-host tests alike): reports what the
// browser rendered, then sorts the tracks by gain twice through the page's own handler. The page
// may sit in a frame of a given width: the report goes into the top document as <pre id="probe">.
(function () {
  function shown(el) { var r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; }
  function all(selector, root) { return Array.prototype.slice.call((root || document).querySelectorAll(selector)); }
  function rows() { return all('#tracks tbody tr'); }
  function names() { return rows().map(function (r) { return r.cells[0].textContent; }); }
  // Within the viewport less its scroll bar, which the page must not need sideways.
  var viewport = document.documentElement.clientWidth;
  function inside(el) { var r = el.getBoundingClientRect(); return r.left >= 0 && r.right <= viewport; }
  // A line that starts inside a word: the character before the break is no space or separator
  // (CJK, written without spaces, breaks between any two characters).
  var cjk = /[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]/;
  function breaksMidWord(cell) {
    var node = cell.firstChild, range = document.createRange(), last = null;
    if (!node || node.nodeType !== 3) return false;
    for (var i = 0; i < node.data.length; ++i) {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      var rects = range.getClientRects();
      if (!rects.length) continue;
      var top = rects[0].top;
      var before = node.data[i - 1], after = node.data[i];
      if (last !== null && top > last + 1 && !/[\s\/\\-]/.test(before) && !/\s/.test(after) &&
          !cjk.test(before) && !cjk.test(after))
        return true;
      last = top;
    }
    return false;
  }
  var tables = {};
  all('table[id]').forEach(function (t) {
    tables[t.id] = {
      headers: all('thead th', t).map(function (th) { return th.textContent; }),
      outside: all('thead th', t).filter(function (th) { return !inside(th); }).map(function (th) { return th.textContent; }),
      rows: all('tbody tr', t).filter(shown).length
    };
    if (t.id !== 'tracks')
      tables[t.id].cells = all('tbody tr', t).map(function (r) {
        return Array.prototype.map.call(r.cells, function (c) { return c.textContent; });
      });
  });
  var meta = document.querySelector('meta[name=viewport]');
  var out = {
    width: viewport,
    scrollWidth: document.documentElement.scrollWidth,
    viewport: meta ? meta.getAttribute('content') : '',
    tables: tables,
    rows: rows().filter(shown).length,
    charts: rows().map(function (r) {
      var s = r.querySelectorAll('svg.hist');
      return s.length === 1 && shown(s[0]) ? all('rect.bin', s[0]).filter(shown).length : -1;
    }),
    library: all('svg.library').filter(shown).length,
    libraryBars: all('svg.library rect.bar').filter(shown).length,
    barsOutside: all('svg.library rect.bar').filter(function (b) { return !inside(b); }).length,
    names: names(),
    titles: rows().map(function (r) { return r.cells[0].getAttribute('title'); }),
    midWord: all('td.name').filter(breaksMidWord).map(function (c) { return c.textContent; })
  };
  var gain = document.getElementById('gain');
  gain.click();
  out.ascending = names();
  out.gains = rows().map(function (r) { return r.cells[gain.cellIndex].getAttribute('data-sort'); });
  out.first = gain.getAttribute('aria-sort');
  gain.click();
  out.descending = names();
  out.second = gain.getAttribute('aria-sort');
  var top = window.parent.document, pre = top.createElement('pre');
  pre.id = 'probe';
  pre.textContent = JSON.stringify(out);
  top.body.appendChild(pre);
})();
