// Numbers, dates and durations as the views show them, in the page's two locales.

/** @param {unknown} language */
export function locale(language) {
    return language === 'ru' ? 'ru' : 'en-GB';
}

/**
 * @template T
 * @param {unknown} language
 * @param {number} n
 * @param {[T, T, T]} forms one, few, many
 * @returns {T}
 */
export function pluralForm(language, n, [one, few, many]) {
    if (language !== 'ru') return n === 1 ? one : few;
    const mod100 = n % 100;
    if (mod100 >= 11 && mod100 <= 19) return many;
    const mod10 = n % 10;
    if (mod10 === 1) return one;
    if (mod10 >= 2 && mod10 <= 4) return few;
    return many;
}

/**
 * @param {number} seconds Unix seconds
 * @param {unknown} language
 * @param {boolean} [withYear]
 */
export function formatDate(seconds, language, withYear = false) {
    /** @type {Intl.DateTimeFormatOptions} */
    const options = { day: 'numeric', month: 'long' };
    if (withYear) options.year = 'numeric';
    return new Date(seconds * 1000).toLocaleDateString(locale(language), options);
}

/** @param {number} expiresAt Unix seconds */
export function daysLeft(expiresAt) {
    return Math.max(0, Math.ceil((expiresAt * 1000 - Date.now()) / 86_400_000));
}

/**
 * @param {number} days
 * @param {unknown} language
 */
export function formatDaysLeft(days, language) {
    if (language === 'ru') {
        return days === 0 ? 'последний день' : `ещё ${days} ${pluralForm('ru', days, ['день', 'дня', 'дней'])}`;
    }
    return days === 0 ? 'Ends today' : `${days} ${pluralForm('en', days, ['day', 'days', 'days'])} left`;
}

/**
 * Totals never show plain bytes: they start at kilobytes.
 * @param {number} bytes
 * @param {unknown} language
 */
export function formatTotal(bytes, language) {
    const units = language === 'ru' ? ['КБ', 'МБ', 'ГБ'] : ['KB', 'MB', 'GB'];
    let value = (Number(bytes) || 0) / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024;
        unit += 1;
    }
    const number = value.toLocaleString(locale(language), { minimumFractionDigits: 1, maximumFractionDigits: 1 });
    return `${number} ${units[unit]}`;
}

/**
 * Time since a start, floored at zero so a clock ahead of ours never shows a negative time.
 * @param {number} since Unix seconds
 */
export function formatDuration(since) {
    const elapsed = Math.max(0, Math.floor(Date.now() / 1000 - since));
    const hours = Math.floor(elapsed / 3600);
    const minutes = Math.floor((elapsed % 3600) / 60);
    const seconds = elapsed % 60;
    return `${hours}:${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`;
}

/**
 * "today, 14:05", "yesterday" or a date. Yesterday is a fixed 86,400 s before local midnight.
 * @param {number} seconds Unix seconds
 * @param {unknown} language
 * @param {{ today: string, yesterday: string }} words the texts `today` and `yesterday`
 */
export function formatRelativeDay(seconds, language, words) {
    const midnight = new Date(Date.now());
    midnight.setHours(0, 0, 0, 0);
    const startOfToday = midnight.getTime() / 1000;
    if (seconds >= startOfToday) {
        const time = new Date(seconds * 1000).toLocaleTimeString(locale(language), { hour: '2-digit', minute: '2-digit' });
        return words.today.replace('{time}', time);
    }
    if (seconds >= startOfToday - 86_400) return words.yesterday;
    return formatDate(seconds, language);
}
