"""The chassis stand-in's pages in headless Chromium: the tree menu in both
languages, every page type of a card and of a port, a set from the video
page, and a service name with markup and separators in it (before the set:
a video change rebuilds the port's programme names).

  python3 browser.py BASE_URL ARTEFACT_DIR EXPECTATIONS_JSON

The expectations come from the test that started the server: the slot and
port, the menu's names, the values each page type must show, the video bit
rate before and the one to set, the service name and provider of the port.
Prints the bit rate the video page shows after its set, one line per
failure, and ends with status 1 if there was any."""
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


def screenshot(name, full=False):
    driver.switch_to.default_content()
    if not full:
        driver.save_screenshot(f'{out}/{name}')
        return
    size = driver.execute_cdp_cmd('Page.getLayoutMetrics', {})['cssContentSize']
    shot = driver.execute_cdp_cmd('Page.captureScreenshot', {
        'format': 'png', 'captureBeyondViewport': True,
        'clip': {'x': 0, 'y': 0, 'width': size['width'], 'height': size['height'], 'scale': 1}})
    with open(f'{out}/{name}', 'wb') as f:
        f.write(base64.b64decode(shot['data']))


slot = exp['slot']
def card_url(lang, t): return f'{base}/R582/card_{lang}.asp?slotNo={slot}&type={t}'
def port_url(lang, t): return f'{base}/R582/port_{lang}.asp?slotNo={slot}&portNo={exp["port"]}&type={t}'


def open_page(url):
    def go():
        driver.switch_to.default_content()
        driver.get(url)
        wait_css('body[data-loaded="1"]')
    step(go, then=lambda: wait_css('body[data-loaded="1"]'))


def inputs():
    return step(lambda: driver.execute_script(
        "return [...document.querySelectorAll('#page input')]"
        ".map(x => ({label: x.dataset.label, value: x.value}));"))


def menu_names():
    wait_css('#tree a')
    return [a.get_attribute('textContent') for a in driver.find_elements(By.CSS_SELECTOR, '#tree a')]


def main():
    # The tree menu in the frame page, then in Chinese; a port link opens its page.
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

    # Every page type shows the values of its answer, in order.
    for t, want_values in exp['values'].items():
        t = int(t)
        open_page(port_url('en', t) if t in (2, 3, 4, 5, 8, 9, 10) else card_url('en', t))
        got = [x['value'] for x in inputs()]
        check(got == want_values, f'page type {t} shows {json.dumps(got)}, not {json.dumps(want_values)}')
    open_page(card_url('en', 1))
    screenshot('general.png', full=True)
    open_page(card_url('cn', 6))
    check(exp['degrees'] in inputs()[0]['value'], 'card status in Chinese names its unit')

    # A service name with markup and separators is text, and the next field stays.
    open_page(port_url('en', 4))
    ts = inputs()
    name = next((x for x in ts if x['label'] == '1895'), None)
    provider = next((x for x in ts if x['label'] == '1896'), None)
    check(name and name['value'] == exp['name'], f'service name shown as {name and json.dumps(name["value"])}')
    check(provider and provider['value'] == exp['provider'],
          f'provider shown as {provider and json.dumps(provider["value"])}')
    check(len(ts) == len(exp['values']['4']), 'the TS page keeps its fields')
    check(not step(lambda: driver.find_elements(By.CSS_SELECTOR, '#page svg, #page b')),
          'no markup from the name reached the page')
    screenshot('ts.png', full=True)

    # A set from the video page, and the page after a reload.
    open_page(port_url('en', 2))
    check(next(x for x in inputs() if x['label'] == '1816')['value'] == exp['bitrate_before'], 'video bit rate shown')
    field = driver.find_element(By.CSS_SELECTOR, 'input[data-label="1816"]')
    field.clear()
    field.send_keys(exp['bitrate_set'])
    driver.find_element(By.CSS_SELECTOR, '#set').click()
    step(lambda: wait_css('body[data-answer]'))
    answer = driver.find_element(By.TAG_NAME, 'body').get_attribute('data-answer')
    check(answer == '0', f'video set answered {answer}')
    open_page(port_url('en', 2))
    shown = next(x for x in inputs() if x['label'] == '1816')['value']
    print('video bit rate after the set: ' + shown)
    check(shown not in (exp['bitrate_set'], exp['bitrate_before']), 'the set is clamped and stored: ' + shown)
    screenshot('video.png', full=True)


try:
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
