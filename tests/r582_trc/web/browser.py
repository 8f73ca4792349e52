"""The chassis stand-in's pages in headless Chromium: the tree menu in both
languages, every page type of a card and of a port, and on every page with
a Set an unchanged set and a set of one changed value.

  python3 browser.py BASE_URL ARTEFACT_DIR EXPECTATIONS_JSON

The expectations come from the test that started the server: the slot and
port, the menu's names, and per page type with a Set the values it must
show in order (read by variable id), a key per value naming the variable
(the same key on another page is the same variable), the positions to
change and their new values. With "names" instead, only those steps run:
each opens a TS page (of a port, or of all ports), checks what the fields
named by id show, types the edits, presses Set and checks the answer.
Keeps a screenshot of every page, prints one line per failure and ends with
status 1 if there was any."""
import base64
import json
import sys

from selenium.common.exceptions import TimeoutException, UnexpectedAlertPresentException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from chrome import launch

base, out, exp = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


driver = launch()


def step(fn, then=None):
    """Runs one step; a dialog that opened in it is a failure, dismissed,
    and the step goes on with `then` (by default: runs again)."""
    for _ in range(5):
        try:
            return fn()
        except UnexpectedAlertPresentException as e:
            failures.append('a dialog opened: ' + str(e.alert_text))
            fn = then or fn
    return fn()


def script_errors():
    for e in driver.get_log('browser'):
        if e.get('source') == 'javascript':
            failures.append('script error: ' + e.get('message', ''))


def wait_css(sel, timeout=15):
    WebDriverWait(driver, timeout).until(EC.presence_of_element_located((By.CSS_SELECTOR, sel)))


def screenshot(name):
    driver.switch_to.default_content()
    size = driver.execute_cdp_cmd('Page.getLayoutMetrics', {})['cssContentSize']
    shot = driver.execute_cdp_cmd('Page.captureScreenshot', {
        'format': 'png', 'captureBeyondViewport': True,
        'clip': {'x': 0, 'y': 0, 'width': size['width'], 'height': size['height'], 'scale': 1}})
    with open(f'{out}/{name}', 'wb') as f:
        f.write(base64.b64decode(shot['data']))


slot = exp['slot']
def card_url(lang, t): return f'{base}/R582/card_{lang}.asp?slotNo={slot}&type={t}'
def port_url(lang, t, port=None):
    return f'{base}/R582/port_{lang}.asp?slotNo={slot}&portNo={exp["port"] if port is None else port}&type={t}'


def open_page(url):
    def go():
        driver.switch_to.default_content()
        driver.get(url)
        wait_css('body[data-loaded="1"]')
    step(go, then=lambda: wait_css('body[data-loaded="1"]'))


def inputs():
    return step(lambda: driver.execute_script(
        "return [...document.querySelectorAll('#page input')]"
        ".map(x => ({label: x.dataset.label, value: x.value, caption: x.previousSibling.textContent}));"))


def set_page():
    """Clicks Set and gives the form handler's answer."""
    driver.execute_script('delete document.body.dataset.answer')
    driver.find_element(By.CSS_SELECTOR, '#set').click()
    step(lambda: wait_css('body[data-answer]'))
    return driver.find_element(By.TAG_NAME, 'body').get_attribute('data-answer')


def menu_names():
    wait_css('#tree a')
    return [a.get_attribute('textContent') for a in driver.find_elements(By.CSS_SELECTOR, '#tree a')]


def first_difference(got, want):
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return f'value {i}: {json.dumps(g)}, not {json.dumps(w)}'
    return f'{len(got)} values, not {len(want)}'


def menu():
    driver.get(base + '/')
    driver.switch_to.frame('menuFrame')
    names = step(menu_names)
    check(exp['card_en'] in names, f'menu has "{exp["card_en"]}": {names}')
    for p in exp['ports_en']:
        check(p in names, f'menu has "{p}"')
    old = driver.find_element(By.CSS_SELECTOR, '#tree a')
    driver.execute_script('location.href = arguments[0]', base + '/menu.html?lang=cn')
    WebDriverWait(driver, 15).until(EC.staleness_of(old))
    names = step(menu_names)
    check(exp['card_cn'] in names, f'Chinese menu has "{exp["card_cn"]}": {names}')
    for p in exp['ports_cn']:
        check(p in names, f'Chinese menu has "{p}"')
    driver.find_element(By.CSS_SELECTOR, f'#tree a[href$="port_cn.asp?slotNo={slot}&portNo=0"]').click()
    driver.switch_to.default_content()
    driver.switch_to.frame('mainFrame')
    want = f'/R582/port_cn.asp?slotNo={slot}&portNo='
    try:
        WebDriverWait(driver, 15).until(lambda d: want in d.execute_script('return location.href') and
                                        d.find_elements(By.CSS_SELECTOR, 'body[data-loaded="1"]'))
    except TimeoutException:
        pass
    url = driver.execute_script('return location.href')
    check(want in url, 'port link opens the port page: ' + url)
    screenshot('menu_cn.png')


def main():
    menu()
    pages = exp['pages']
    for page in pages:
        t = page['type']
        url = card_url('en', t) if page['card'] else port_url('en', t)
        open_page(url)
        got = [x['value'] for x in inputs()]
        check(got == page['values'], f'page type {t} shows {first_difference(got, page["values"])}')
        if t == 2:
            rate = next((x for x in inputs() if x['label'] == '1816'), None)
            check(rate and rate['caption'] == 'vidEncBitRate (1816)',
                  f'the bit rate is named: {rate and rate["caption"]}')
        # Unchanged: answered 0, and the page shows what it showed.
        answer = set_page()
        check(answer == '0', f'unchanged set of page type {t} answered {answer}')
        open_page(url)
        got = [x['value'] for x in inputs()]
        check(got == page['values'], f'after an unchanged set page type {t} shows '
                                     f'{first_difference(got, page["values"])}')
        if page['change_at']:
            for at, value in zip(page['change_at'], page['change_to']):
                field = driver.find_elements(By.CSS_SELECTOR, '#page input')[int(at)]
                field.clear()
                field.send_keys(value)
            answer = set_page()
            check(answer == '0', f'changed set of page type {t} answered {answer}')
            open_page(url)
            got = [x['value'] for x in inputs()]
            for at, value in zip(page['change_at'], page['change_to']):
                at = int(at)
                check(at < len(got) and got[at] == value,
                      f'page type {t} value {at} after its set: {got[at] if at < len(got) else None}, not {value}')
                # The same variable on the pages still to come shows it too.
                key = page['keys'][at]
                for later in pages:
                    for i, k in enumerate(later['keys']):
                        if key and k == key:
                            later['values'][i] = value
        screenshot(f'page_{t}.png')

    # The pages without a Set open and show something.
    for t in (5, 6, 15):
        open_page(card_url('en', t) if t != 5 else port_url('en', t))
        check(len(inputs()) > 0, f'page type {t} shows values')
        screenshot(f'page_{t}.png')
    open_page(card_url('cn', 6))
    check(exp['degrees'] in inputs()[0]['value'], 'card status in Chinese names its unit')

    # The name full of markup is text, and no markup reached the page.
    open_page(port_url('en', 4))
    ts = inputs()
    name = next((x for x in ts if x['label'] == '1895'), None)
    provider = next((x for x in ts if x['label'] == '1896'), None)
    check(name and name['value'] == exp['name'], f'service name shown as {name and json.dumps(name["value"])}')
    check(provider and provider['value'] == exp['provider'],
          f'provider shown as {provider and json.dumps(provider["value"])}')
    check(not step(lambda: driver.find_elements(By.CSS_SELECTOR, '#page svg, #page b')),
          'no markup from the name reached the page')


def names(steps):
    for i, st in enumerate(steps):
        t = st['type']
        open_page(card_url('en', t) if st['card'] else port_url('en', t, st['port']))
        for field, want in st['shows'].items():
            got = driver.find_element(By.ID, field).get_attribute('value')
            check(got == want, f'names step {i}: {field} shows {json.dumps(got)}, not {json.dumps(want)}')
        for field, value in st['edit'].items():
            inp = driver.find_element(By.ID, field)
            inp.clear()
            inp.send_keys(value)
        answer = set_page()
        check(answer == st['answer'], f'names step {i}: set of page type {t} answered {answer}, not {st["answer"]}')
        screenshot(f'names_{i}.png')


try:
    if 'names' in exp:
        names(exp['names'])
    else:
        main()
except Exception as e:  # a step that could not go on: the rest is not checked
    failures.append(f'stopped: {type(e).__name__}: {e}')
try:
    script_errors()
finally:
    driver.quit()
for f in failures:
    print('FAIL: ' + f)
print(f'{len(failures)} failed' if failures else 'browser checks passed')
sys.exit(1 if failures else 0)
