// Merges freshly rendered HTML into the live tree while keeping existing nodes, so focus, caret,
// scroll positions and typed input survive every render.

/**
 * @param {Node} a
 * @param {Node} b
 */
export function sameNode(a, b) {
    if (a.nodeType !== b.nodeType) return false;
    if (a.nodeType !== 1) return true;
    const x = /** @type {Element} */ (a);
    const y = /** @type {Element} */ (b);
    return x.tagName === y.tagName && x.namespaceURI === y.namespaceURI &&
        x.getAttribute('id') === y.getAttribute('id') &&
        x.getAttribute('data-key') === y.getAttribute('data-key');
}

/**
 * @param {Element} target
 * @param {Element} source
 */
function morphAttributes(target, source) {
    for (const attribute of [...target.attributes]) {
        if (!source.hasAttributeNS(attribute.namespaceURI, attribute.localName)) {
            target.removeAttributeNS(attribute.namespaceURI, attribute.localName);
        }
    }
    for (const attribute of source.attributes) {
        if (target.getAttributeNS(attribute.namespaceURI, attribute.localName) !== attribute.value) {
            target.setAttributeNS(attribute.namespaceURI, attribute.name, attribute.value);
        }
    }
}

/**
 * @param {Node} target
 * @param {Node} source
 */
function morphNode(target, source) {
    if (target.nodeType === 1) {
        const element = /** @type {Element} */ (target);
        morphAttributes(element, /** @type {Element} */ (source));
        morphChildren(element, /** @type {Element} */ (source));
        // A text area's live value detaches from its text once edited, so copy it like an input's.
        if (element.tagName === 'INPUT' || element.tagName === 'TEXTAREA') {
            const live = /** @type {HTMLInputElement} */ (element);
            const wanted = /** @type {HTMLInputElement} */ (source).value;
            if (live.value !== wanted) live.value = wanted;
        }
    } else if (target.nodeValue !== source.nodeValue) {
        target.nodeValue = source.nodeValue;
    }
}

/**
 * @param {Node} target
 * @param {Node} source
 */
export function morphChildren(target, source) {
    let cursor = target.firstChild;
    for (const child of [...source.childNodes]) {
        let match = cursor;
        while (match && !sameNode(match, child)) match = match.nextSibling;
        if (!match) {
            target.insertBefore(child.cloneNode(true), cursor);
            continue;
        }
        if (match !== cursor) target.insertBefore(match, cursor);
        morphNode(match, child);
        cursor = match.nextSibling;
    }
    while (cursor) {
        const next = cursor.nextSibling;
        target.removeChild(cursor);
        cursor = next;
    }
}

/**
 * @param {Element} root
 * @param {string} html
 */
export function morphHtml(root, html) {
    const template = root.ownerDocument.createElement('template');
    template.innerHTML = html;
    morphChildren(root, template.content);
}
